#pragma once
// Golden files: output reviewed once by a person, then compared byte for
// byte. Running the tests with KORVA_WRITE_GOLDEN=1 writes them anew after a
// deliberate change, for review in the diff.

#include <filesystem>
#include <string_view>

namespace korva::testing {

// Fails the current test when the file `dir`/`name` is missing or differs
// from `bytes`.
void expect_golden(const std::filesystem::path& dir, std::string_view name, std::string_view bytes);

}  // namespace korva::testing
