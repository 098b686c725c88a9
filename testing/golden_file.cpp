/*
 * Compares bytes with a stored file and reports the first difference; the ASSERT leaves only this
 * function, so the calling test goes on.
 */
#include "testing/golden_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace korva::testing {

void expect_golden(const std::filesystem::path& dir, std::string_view name, std::string_view bytes) {
  const std::filesystem::path path = dir / name;
  const char* write = std::getenv("KORVA_WRITE_GOLDEN");
  // Only the exact value "1" writes. The comparison still follows, so a failed write shows up.
  if (write != nullptr && std::string_view(write) == "1") {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << "no golden file " << path;
  std::ostringstream stored;
  stored << in.rdbuf();
  const std::string text = stored.str();
  if (text == bytes) return;
  // If one is a prefix of the other, this ends at the shorter length: "abc" against "abcd" gives
  // 3.
  std::size_t at = 0;
  while (at < text.size() && at < bytes.size() && text[at] == bytes[at]) ++at;
  ADD_FAILURE() << name << " differs from " << path << " at byte " << at << " (stored " << text.size()
                << " bytes, made " << bytes.size() << ")";
}

}  // namespace korva::testing
