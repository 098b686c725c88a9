#pragma once
// Tables that ship inside the program. Each file under core/config/ is
// compiled in at build time and found by its path, such as
// "config/shell-verbs.json".

#include <optional>
#include <string_view>

namespace korva {

std::optional<std::string_view> embedded_file(std::string_view path);

}  // namespace korva
