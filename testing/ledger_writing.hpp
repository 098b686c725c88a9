#pragma once
// Writing a long ledger straight into log.db, as years of use leave it, for
// tests of the checks that read it at opening.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

namespace korva::testing {

// A chain written straight into log.db: entry seq has the kind and body
// `entry(seq)` gives and the time 1000 + seq, and the head row names the
// last one. A step that fails fails the test.
void write_chain(const std::filesystem::path& path, std::int64_t count,
                 const std::function<std::pair<std::string, std::string>(std::int64_t)>& entry);

}  // namespace korva::testing
