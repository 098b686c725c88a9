/*
 * Checks the reason text directly, then end to end: a forked child installs the hook and fails,
 * and the parent reads the record it left in the shared folder.
 */
#include "korvad/crash_hook.hpp"

#include <gtest/gtest.h>

#include "core/foundation/crash_record.hpp"
#include "core/foundation/fatal.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::read_file;
using korva::testing::TempDir;

TEST(CrashHookTest, ReasonNamesThePlaceAndTheMessage) {
  // Expected and actual text share this one location, so edits that move the line cannot break the
  // test.
  const auto where = std::source_location::current();
  const std::string place = std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
                            std::to_string(where.column());
  EXPECT_EQ(panic_reason("poisoned lock", where), "panicked at " + place + ":\npoisoned lock");
  EXPECT_EQ(panic_reason("", where), "panicked at " + place);
}

TEST(CrashHookDeathTest, AFatalErrorLeavesAPanicRecordAndStillReportsOnStandardError) {
  // The forked child must write into this test's folder, so it is forked
  // as it stands rather than started afresh.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  // Only the child installs the hook, so this process keeps its own fatal handler.
  EXPECT_DEATH(
      {
        install_panic_hook(dir.path());
        fatal("line one\nline two");
      },
      "line one");
  const std::string record = read_file(crash_file_path(dir.path()));
  EXPECT_EQ(crash_field(record, "kind"), "panic");
  const auto reason = crash_field(record, "reason");
  ASSERT_TRUE(reason.has_value()) << record;
  EXPECT_TRUE(reason->starts_with("panicked at ")) << *reason;
  EXPECT_NE(reason->find("crash_hook_test.cpp:"), std::string::npos) << *reason;
  // Both line breaks, the one after the column's colon and the one inside the message, have become
  // blanks.
  EXPECT_TRUE(reason->ends_with(": line one line two")) << *reason;
}

}  // namespace
}  // namespace korva
