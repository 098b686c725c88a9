/*
 * Checks the registry's reading, caching and writing, the covered ids and the labels through the
 * public functions. Parsing and label tests work on strings alone; those that touch the disk each
 * make their own TempDir. The cache behind load_agent_registry is static and outlives a single
 * test, so separate folders also keep one test's files from answering for another's.
 */
#include "core/action/agent_registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/foundation/files.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::TempDir;
using korva::testing::write_file;

// The parentheses matter: with braces, 64 and 'a' would be read as a list of two characters.
// Sixty-four is the length of a SHA-256 digest in hex.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

// The three records cover an object in declared order, an array read by position with its last
// value left out, and an object with shuffled keys and an unknown one. The negative time and the
// short digest "x" show that the reader checks types, not the meaning of the values.
TEST(AgentRegistryTest, ReadsRecordsInFileOrderInBothForms) {
  const std::string text = R"({"agents": [
      {"id": "claude-code", "token_sha256": ")" + kDigestA + R"(", "made": 1700000000, "announced": true},
      ["cursor", ")" + kDigestB + R"(", -5],
      {"extra": 1, "made": 7, "token_sha256": "x", "id": "openclaw"}
    ], "version": 3})";
  const std::vector<Rec> expected = {
      {"claude-code", kDigestA, 1700000000, true},
      {"cursor", kDigestB, -5, false},
      {"openclaw", "x", 7, false},
  };
  EXPECT_EQ(agent_registry_from_text(text), expected);
}

TEST(AgentRegistryTest, AnyFaultEmptiesTheWholeRegistry) {
  // Complete without `announced`, so in the texts below that contain it the fault lies in what is
  // added around it.
  const std::string good = R"({"id": "a", "token_sha256": "d", "made": 1})";
  const std::vector<std::string> broken = {
      "",
      "not json",
      "[]",
      R"({"agents": {}})",
      R"({})",
      // One record without `made` spoils the good one before it.
      R"({"agents": [)" + good + R"(, {"id": "b", "token_sha256": "d"}]})",
      R"({"agents": [)" + good + R"(, {"id": "b", "token_sha256": "d", "made": 1.5}]})",
      R"({"agents": [)" + good + R"(, {"id": "b", "id": "c", "token_sha256": "d", "made": 1}]})",
      R"({"agents": [)" + good + R"(, {"id": "b", "token_sha256": "d", "made": 1, "announced": "yes"}]})",
      R"({"agents": [)" + good + R"(]} trailing)",
  };
  for (const std::string& text : broken) EXPECT_TRUE(agent_registry_from_text(text).empty()) << text;
  // The counter-check: the same record alone loads, so the empty results above are not caused by
  // `good` itself.
  EXPECT_EQ(agent_registry_from_text(R"({"agents": [)" + good + "]}").size(), 1u);
}

// The three states of one path follow each other: missing, readable, broken. Each load would fail
// its check if it repeated the answer of the load before.
TEST(AgentRegistryTest, LoadsFromTheDataFolderAfreshEachTime) {
  TempDir dir;
  EXPECT_TRUE(load_agent_registry(dir.path()).empty());
  write_file(agents_json_path(dir.path()), R"({"agents": [{"id": "a", "token_sha256": "d", "made": 1}]})");
  ASSERT_EQ(load_agent_registry(dir.path()).size(), 1u);
  // A broken file must not leave the last good list in force.
  write_file(agents_json_path(dir.path()), "{");
  EXPECT_TRUE(load_agent_registry(dir.path()).empty());
  EXPECT_EQ(agents_json_path(dir.path()), dir.path() / "agents.json");
}

// Sets both times of the file to the same instant.
void set_times(const std::filesystem::path& path, std::int64_t sec, std::int64_t nsec) {
  // The first entry is the access time, the second the modification time.
  const struct timespec times[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
  // A failed ASSERT leaves only this helper; the calling test would carry on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(AgentRegistryTest, EditsAndReplacementsWithTheSameSizeAndTimesCountFromTheNextCall) {
  TempDir dir;
  const std::filesystem::path path = agents_json_path(dir.path());
  // The two texts differ in one letter and have equal length, so with the times reset neither size
  // nor modification time tells them apart.
  const std::string a = R"({"agents": [{"id": "a", "token_sha256": "d", "made": 1}]})";
  const std::string b = R"({"agents": [{"id": "b", "token_sha256": "d", "made": 1}]})";
  write_file(path, a);
  set_times(path, 1'700'000'000, 5);
  // This load also fills the cache, which the later steps then have to see through.
  ASSERT_EQ(load_agent_registry(dir.path()).at(0).id, "a");
  // Edited in place, then replaced by an atomic save, each time with the
  // same size and times as before.
  write_file(path, b);
  // Writing moved the modification time, so it is put back before the next load.
  set_times(path, 1'700'000'000, 5);
  ASSERT_EQ(load_agent_registry(dir.path()).at(0).id, "b");
  ASSERT_TRUE(write_file_atomic(path, a));
  set_times(path, 1'700'000'000, 5);
  ASSERT_EQ(load_agent_registry(dir.path()).at(0).id, "a");
  // Removal has to count as a change too, and so does the file's return below.
  std::filesystem::remove(path);
  EXPECT_TRUE(load_agent_registry(dir.path()).empty());
  write_file(path, b);
  ASSERT_EQ(load_agent_registry(dir.path()).size(), 1u);
}

TEST(AgentRegistryTest, WritesPrettyJsonInDeclaredOrderAndReadsItBack) {
  const std::vector<Rec> agents = {{"claude-code", kDigestA, 1700000000, true}, {"mcp:x", kDigestB, 2, false}};
  const std::string text = agent_registry_text(agents);
  // The whole text is compared, which fixes the indentation, the field order and the absence of a
  // closing line break.
  EXPECT_EQ(text,
            "{\n"
            "  \"agents\": [\n"
            "    {\n"
            "      \"id\": \"claude-code\",\n"
            "      \"token_sha256\": \"" + kDigestA + "\",\n"
            "      \"made\": 1700000000,\n"
            "      \"announced\": true\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"mcp:x\",\n"
            "      \"token_sha256\": \"" + kDigestB + "\",\n"
            "      \"made\": 2,\n"
            "      \"announced\": false\n"
            "    }\n"
            "  ]\n"
            "}");
  // Rec's defaulted comparison covers each field, so a value lost on the way out or back would
  // show here.
  EXPECT_EQ(agent_registry_from_text(text), agents);
  EXPECT_EQ(agent_registry_text({}), "{\n  \"agents\": []\n}");
}

TEST(AgentRegistryTest, CoveredIdsAreSortedAndUnique) {
  TempDir dir;
  // No backups folder exists, so no agent counts as switched off. The id "openclaw" stands twice
  // with different tokens and must come out once.
  write_file(agents_json_path(dir.path()), R"({"agents": [
      {"id": "openclaw", "token_sha256": "1", "made": 1},
      {"id": "claude-code", "token_sha256": "2", "made": 1},
      {"id": "openclaw", "token_sha256": "3", "made": 1}]})");
  // The extra parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(covered_agent_ids(dir.path()), (std::vector<std::string>{"claude-code", "openclaw"}));
}

TEST(AgentLabelTest, FixedLabelsMatchExactIds) {
  struct Case {
    std::string id, icon, name_en, name_ro;
  };
  // The texts are spelled out again instead of being taken from the table under test, so a change
  // there has to be made here as well.
  const Case cases[] = {
      {"claude-code", "\u2318", "Your coding helper (Claude Code)", "Ajutorul t\u0103u de programare (Claude Code)"},
      {"openclaw", "\U0001F99E", "Your OpenClaw assistant", "Asistentul t\u0103u OpenClaw"},
      {"mcp:claude-desktop", "\u25D0", "Claude on your desktop", "Claude pe computerul t\u0103u"},
      {"mcp:cursor", "\u2325", "Your Cursor assistant", "Asistentul t\u0103u din Cursor"},
      {"mcp:vscode", "\u25E7", "Your VS Code assistant", "Asistentul t\u0103u din VS Code"},
  };
  for (const Case& c : cases) {
    const AgentLabel label = agent_label(c.id);
    EXPECT_EQ(label.id, c.id);
    EXPECT_EQ(label.icon, c.icon) << c.id;
    EXPECT_EQ(label.name_en, c.name_en);
    EXPECT_EQ(label.name_ro, c.name_ro);
  }
}

TEST(AgentLabelTest, OtherIdsGetTheFallbackName) {
  struct Case {
    std::string id, inside;
  };
  // Some literals are split after a hex escape because the letters that follow are hex digits
  // themselves: unsplit, "\x9F" and "ad" would be read as one escape.
  const Case cases[] = {
      {"mcp:my-tool", "My-tool"},
      {"my-tool", "My-tool"},
      {"Claude-Code", "Claude-Code"},  // the fixed labels match exact ids only
      {"cursor", "Cursor"},
      {"mcp:mcp:x", "Mcp:x"},           // only one leading "mcp:" goes
      {"mcp:", ""},
      {"", ""},
      {"\xC3\x9F" "ad", "SSad"},        // full mapping: one character becomes two
      {"\xC4\x83sta", "\xC4\x82sta"},   // ă becomes Ă
      {"1abc", "1abc"},
      {"\xFF" "abc", "\xFF" "abc"},     // a broken first byte stays as it is
  };
  for (const Case& c : cases) {
    const AgentLabel label = agent_label(c.id);
    EXPECT_EQ(label.id, c.id);
    EXPECT_EQ(label.icon, "\u25C7");
    EXPECT_EQ(label.name_en, "An assistant (" + c.inside + ")") << c.id;
    EXPECT_EQ(label.name_ro, "Un asistent (" + c.inside + ")") << c.id;
  }
}

TEST(AgentLabelTest, DialNames) {
  EXPECT_EQ(dial_name(0), "watch");
  EXPECT_EQ(dial_name(1), "draft");
  EXPECT_EQ(dial_name(2), "do_with_undo");
  EXPECT_EQ(dial_name(3), "autopilot_within_budget");
  // Four is the first code past the last setting.
  EXPECT_EQ(dial_name(4), "");
}

}  // namespace
}  // namespace korva
