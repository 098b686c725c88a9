/*
 * Checks how lasting effects get their ids, how they are stored in effects.json and
 * effects.journal and read back, and how cancel templates are filled. The storage tests work in
 * temporary folders: they add effects to a LastingEffects or plant a file, then save or append,
 * load again and compare. Loading is not read-only: it folds journal lines into effects.json,
 * empties the journal and moves damaged entries aside, so file checks placed after a load see its
 * results. The number last given and the journal's size travel inside LastingEffects, so an effect
 * is added first and then appended as the list's last element.
 */
#include "core/engine/effects.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::TempDir;

// A fixed time, so the expected JSON can spell it out as 1700000000.
constexpr std::int64_t kNow = 1'700'000'000;

// Builds one record by joining text, with no escaping. The id and state are put between quotes,
// but the handle goes in raw and must bring its own quotes: passing 7 writes a number there, which
// the loading table uses as a bad record.
std::string record_text(std::string_view id, std::string_view state = "pending",
                        std::string_view handle = R"("h-1")") {
  return std::string(R"({"id":")") + std::string(id) +
         R"(","agent":"claude-code","service":"stripe","irreversible":false,"handle":)" + std::string(handle) +
         R"(,"receipt":7,"ts":5,"state":")" + std::string(state) + R"("})";
}

// The assertion needs a function returning void, and its failure leaves only this helper, so the
// calling test runs on without the file.
void write_text(const std::filesystem::path& path, std::string_view text) {
  ASSERT_TRUE(write_file_atomic(path, text));
}

TEST(EffectsFile, WritesTwoSpaceIndentedRecordsInTheirOrderWithANullHandle) {
  LastingEffects effects;
  ASSERT_EQ(add_lasting_effect(effects, "claude-code", "shell", Effect::Lasting, std::nullopt, 3, kNow), "fx-1");
  EXPECT_EQ(effects_to_text(effects.list),
            "[\n"
            "  {\n"
            "    \"id\": \"fx-1\",\n"
            "    \"agent\": \"claude-code\",\n"
            "    \"service\": \"shell\",\n"
            "    \"irreversible\": false,\n"
            "    \"handle\": null,\n"
            "    \"receipt\": 3,\n"
            "    \"ts\": 1700000000,\n"
            "    \"state\": \"pending\"\n"
            "  }\n"
            "]");
  // An empty list stays on one line, with no line break between the brackets.
  EXPECT_EQ(effects_to_text({}), "[]");
}

// Compares the effects writer with the general JSON writer on the same records, so the two must
// agree on quotes, backslashes, control characters, broken UTF-8, negative numbers and the 64-bit
// limits.
TEST(EffectsFile, TheTextIsThePrettyJsonOfTheRecords) {
  LastingEffects effects;
  (void)add_lasting_effect(effects, "a\"\n\u00e9", "s\\", Effect::Irreversible, "h\x01", -4, -1);
  (void)add_lasting_effect(effects, "b", "meta", Effect::Lasting, std::nullopt, 5, kNow);
  // A broken UTF-8 sequence, a lone byte of DEL and the widest numbers.
  (void)add_lasting_effect(effects, "c\xc3", "x\x7f", Effect::Lasting, "\xff\xfe", INT64_MIN, INT64_MAX);
  // Gives one record a state other than pending, so the text of a second state is compared too.
  effects.list[1].state = EffectState::CannotCancel;
  Json::Array array;
  for (const EffectRec& effect : effects.list) array.push_back(effect_rec_to_value(effect));
  EXPECT_EQ(effects_to_text(effects.list), json_pretty(Json(std::move(array))));
}

TEST(EffectsFile, ReadsBackWhatItWrote) {
  TempDir dir;
  LastingEffects effects;
  (void)add_lasting_effect(effects, "a", "stripe", Effect::Irreversible, "stripe-pi:1", 9, kNow);
  (void)add_lasting_effect(effects, "b", "meta", Effect::Lasting, std::nullopt, 0, kNow + 1);
  effects.list[1].state = EffectState::Indeterminate;
  ASSERT_TRUE(save_effects(effects, dir.path()));
  const LastingEffects loaded = load_effects(dir.path());
  EXPECT_EQ(loaded.list, effects.list);
  // The field holds the last number given, not the next one: after fx-1 and fx-2 it is 2, and the
  // next add would make fx-3.
  EXPECT_EQ(loaded.next_effect_number, 2u);
}

// What the opening makes of the file: the list and the number the next id
// continues from.
TEST(EffectsFile, LoadingTable) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    // The number of effects kept. One bad record empties the whole list, so the last row expects 0
    // although its fx-1 is intact.
    std::size_t count;
    // The highest id number found in the file, not the number of records: fx-9 followed by fx-2
    // gives 9. Ids in a refused file count too, so fx-1 beside a bad fx-2 gives 2 with an empty
    // list.
    std::uint64_t next_number;
    // True when the text is expected to be moved to a corrupt- name. A missing file and an empty
    // array are both ordinary empty states and leave nothing aside.
    bool set_aside;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, 0, 0, false},
      {"empty array", "[]", 0, 0, false},
      {"array then text", "[] trailing", 0, 0, true},
      {"not json", "{{{", 0, 0, true},
      {"an object", "{}", 0, 0, true},
      {"three effects", "[" + record_text("fx-1") + "," + record_text("fx-2") + "," + record_text("fx-3") + "]", 3, 3,
       false},
      {"numbers with a gap", "[" + record_text("fx-9") + "," + record_text("fx-2") + "]", 2, 9, false},
      {"handle absent", R"([{"id":"fx-1","agent":"a","service":"s","irreversible":true,"receipt":1,"ts":2,)"
                        R"("state":"cancelled"}])",
       1, 1, false},
      // Ids a damaged file still shows stay taken.
      {"unknown state", "[" + record_text("fx-1", "done") + "]", 0, 1, true},
      {"state as a map", R"([{"id":"fx-1","agent":"a","service":"s","irreversible":true,"receipt":1,"ts":2,)"
                         R"("state":{"pending":null}}])",
       0, 1, true},
      {"receipt missing", R"([{"id":"fx-1","agent":"a","service":"s","irreversible":true,"ts":2,"state":"pending"}])",
       0, 1, true},
      {"one bad record among good", "[" + record_text("fx-1") + "," + record_text("fx-2", "pending", "7") + "]", 0, 2,
       true},
  };
  for (const Case& c : cases) {
    // Puts the row's name into a failure message, since the rows share the same check lines.
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.text) write_text(dir / "effects.json", *c.text);
    const LastingEffects loaded = load_effects(dir.path());
    EXPECT_EQ(loaded.list.size(), c.count);
    EXPECT_EQ(loaded.next_effect_number, c.next_number);
    EXPECT_FALSE(loaded.file_blocked);
    // The name ends in the first 8 hex digits of the SHA-256 of the content, so the test can work
    // it out beforehand.
    const std::filesystem::path aside =
        dir.path() / ("effects.json.corrupt-" + (c.text ? sha256_hex(*c.text).substr(0, 8) : std::string()));
    EXPECT_EQ(std::filesystem::exists(aside), c.set_aside);
    // Only rows that have a text set this flag, so the optional holds a value wherever it is read
    // below.
    if (c.set_aside) {
      // Kept byte for byte, and gone from its place, so the next save
      // writes a fresh file beside it.
      EXPECT_EQ(read_file_text(aside).value_or(""), *c.text);
      EXPECT_FALSE(std::filesystem::exists(dir / "effects.json"));
    }
  }
}

TEST(EffectsFile, ThreeStoredEffectsMakeTheNextOneFx4) {
  TempDir dir;
  write_text(dir / "effects.json",
             "[" + record_text("fx-1") + "," + record_text("fx-2") + "," + record_text("fx-3") + "]");
  LastingEffects effects = load_effects(dir.path());
  // Loading leaves the number at 3, and the add raises it before naming the effect, which gives
  // fx-4.
  EXPECT_EQ(add_lasting_effect(effects, "claude-code", "stripe", Effect::Lasting, std::nullopt, 1, kNow), "fx-4");
}

// A missing file and an empty one look the same here, so a test that must tell them apart also
// asks whether the file exists.
std::string file_or_empty(const std::filesystem::path& path) { return read_file_text(path).value_or(""); }

// The entry (a folder, a link, a pipe) whose name starts `prefix` beside
// the file, or an empty path.
std::filesystem::path set_aside_entry(const std::filesystem::path& dir, std::string_view prefix) {
  // The order of directory entries is unspecified, so the result is definite only while a single
  // entry has the prefix.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(prefix)) return entry.path();
  }
  return {};
}

TEST(EffectsFile, WhatStandsInTheFilesPlaceIsMovedAsideWholeNeverWrittenThrough) {
  TempDir dir;
  TempDir outside;
  write_text(outside / "theirs", "theirs");
  // Each function plants something that is not a usable effects.json. The pipe has no writer, so a
  // load that simply opened it for reading would wait forever instead of failing. The link points
  // into a second folder, whose file must stay as it was.
  const std::vector<std::pair<const char*, std::function<void(const std::filesystem::path&)>>> cases = {
      {"folder",
       [](const std::filesystem::path& p) {
         std::filesystem::create_directory(p);
         write_text(p / "inside", "x");
       }},
      {"link out", [&](const std::filesystem::path& p) { std::filesystem::create_symlink(outside / "theirs", p); }},
      {"pipe", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"past its limit",
       [](const std::filesystem::path& p) {
         write_text(p, "[");
         // Grows the one-byte file to a single byte past the limit, the smallest size that must be
         // refused. The added bytes read as zeros.
         std::filesystem::resize_file(p, kMaxEffectsBytes + 1);
       }},
  };
  for (const auto& [name, plant] : cases) {
    SCOPED_TRACE(name);
    TempDir home;
    plant(home / "effects.json");
    // Read without following links, so a link is recorded as a link and not as the file it points
    // to. The same call on the moved entry then shows that the entry itself was renamed, not
    // copied or replaced.
    const auto before = std::filesystem::symlink_status(home / "effects.json").type();
    LastingEffects effects = load_effects(home.path());
    EXPECT_FALSE(effects.file_blocked);
    const std::filesystem::path aside = set_aside_entry(home.path(), "effects.json.damaged-");
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(std::filesystem::symlink_status(aside).type(), before);
    (void)add_lasting_effect(effects, "a", "s", Effect::Lasting, std::nullopt, 1, kNow);
    EXPECT_TRUE(save_effects(effects, home.path()));
    // Exactly one effect comes back: the planted entry added nothing, and the save went to a fresh
    // file in the freed place.
    EXPECT_EQ(load_effects(home.path()).list.size(), 1u);
  }
  // Checked after the loop, so it covers the load and the save made while the link row was in
  // place.
  EXPECT_EQ(file_or_empty(outside / "theirs"), "theirs");
}

TEST(EffectsFile, NoDataFolderWritesNothing) {
  LastingEffects effects;
  (void)add_lasting_effect(effects, "a", "s", Effect::Lasting, std::nullopt, 1, kNow);
  // Having no folder is not an error: the save reports success, so callers need no case of their
  // own for it.
  EXPECT_TRUE(save_effects(effects, std::nullopt));
  EXPECT_TRUE(load_effects(std::nullopt).list.empty());
}

// ---- The journal ------------------------------------------------------------

// Effects added one by one as journal lines, the way a decision adds them.
LastingEffects journal_adds(const std::filesystem::path& dir, LastingEffects effects, int count,
                            std::string_view agent = "claude-code") {
  // The effects are taken by value and returned with their new numbers and journal counters, so a
  // caller must go on with the returned object. Receipt and time grow with i, which makes every
  // line different: the first two carry receipts 10 and 11.
  for (int i = 0; i < count; ++i) {
    EXPECT_TRUE(add_lasting_effect(effects, agent, "shell", Effect::Lasting, std::nullopt, 10 + i, kNow + i));
    EXPECT_TRUE(append_effect_journal(effects, effects.list.back(), dir));
  }
  return effects;
}


std::vector<std::string> ids_of(const LastingEffects& effects) {
  std::vector<std::string> ids;
  for (const EffectRec& e : effects.list) ids.push_back(e.id);
  return ids;
}

TEST(EffectsJournal, AnAddIsOneLineAndEffectsJsonIsLeftAlone) {
  TempDir dir;
  LastingEffects effects;
  (void)add_lasting_effect(effects, "claude-code", "stripe", Effect::Irreversible, "h-1", 3, kNow);
  ASSERT_TRUE(save_effects(effects, dir.path()));
  // Taken before the journal grows, to show that an append does not rewrite the full file.
  const std::string before = file_or_empty(dir / "effects.json");
  effects = journal_adds(dir.path(), std::move(effects), 2);
  EXPECT_EQ(file_or_empty(dir / "effects.json"), before);
  EXPECT_EQ(file_or_empty(dir / "effects.journal"),
            R"({"id":"fx-2","agent":"claude-code","service":"shell","irreversible":false,"handle":null,)"
            R"("receipt":10,"ts":1700000000,"state":"pending"})"
            "\n"
            R"({"id":"fx-3","agent":"claude-code","service":"shell","irreversible":false,"handle":null,)"
            R"("receipt":11,"ts":1700000001,"state":"pending"})"
            "\n");
  EXPECT_EQ(effects.journal_lines, 2u);
  // The mask leaves only the permission bits, which must be exactly owner read and write (0600).
  EXPECT_EQ(std::filesystem::status(dir / "effects.journal").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(EffectsJournal, AnOpeningReplaysEveryAddAndFoldsThemIntoEffectsJson) {
  TempDir dir;
  LastingEffects effects;
  (void)add_lasting_effect(effects, "claude-code", "stripe", Effect::Irreversible, "h-1", 3, kNow);
  ASSERT_TRUE(save_effects(effects, dir.path()));
  effects = journal_adds(dir.path(), std::move(effects), 3);

  LastingEffects loaded = load_effects(dir.path());
  EXPECT_EQ(loaded.list, effects.list);
  EXPECT_EQ(add_lasting_effect(loaded, "a", "s", Effect::Lasting, std::nullopt, 1, kNow), "fx-5");
  // Folded in once: effects.json is what a full save of the list writes,
  // and the journal is empty.
  EXPECT_EQ(file_or_empty(dir / "effects.json"), effects_to_text(effects.list));
  // The journal is emptied, not removed. The existence check is needed because the next line would
  // also pass for a missing file.
  EXPECT_TRUE(std::filesystem::exists(dir / "effects.journal"));
  EXPECT_EQ(file_or_empty(dir / "effects.journal"), "");
  EXPECT_EQ(loaded.journal_lines, 0u);
}

TEST(EffectsJournal, HostileTextStaysInsideItsOwnLine) {
  TempDir dir;
  LastingEffects effects;
  (void)add_lasting_effect(effects, "evil\n{\"id\":\"fx-99\"}\n", "s\"\\\r", Effect::Lasting, "h\n\x01", 1, kNow);
  ASSERT_TRUE(append_effect_journal(effects, effects.list.back(), dir.path()));
  const std::string journal = file_or_empty(dir / "effects.journal");
  // The agent and the handle both hold line feeds. A single one in the file shows that they were
  // escaped and only the line's own ending is real.
  EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 1);
  const LastingEffects loaded = load_effects(dir.path());
  EXPECT_EQ(loaded.list, effects.list);
  // The number stays 1: the fx-99 inside the agent's text is data and must not be taken for an id.
  EXPECT_EQ(loaded.next_effect_number, 1u);
}

// What an opening makes of a journal cut short or damaged, after an
// effects.json holding fx-1.
TEST(EffectsJournal, DamageTable) {
  const std::string fx2 = effect_journal_line(EffectRec{.id = "fx-2", .agent = "a", .service = "s", .receipt = 2});
  const std::string fx3 = effect_journal_line(EffectRec{.id = "fx-3", .agent = "a", .service = "s", .receipt = 3});
  const std::string fx9 = effect_journal_line(EffectRec{.id = "fx-9", .agent = "a", .service = "s", .receipt = 9});
  // Has the id of the stored effect but another agent, so the comparison of the first element
  // shows which of the two was kept.
  const std::string fx1_again =
      effect_journal_line(EffectRec{.id = "fx-1", .agent = "other", .service = "s", .state = EffectState::Pending});
  struct Case {
    const char* name;
    std::string journal;
    std::vector<std::string> ids;
    // Counts ids on lines after the damage as well. With fx-2, garbage, fx-3 the list stops at
    // fx-2 but the number is 3, so fx-3 is not given to another effect. A torn last line does not
    // count: fx-2 and a cut fx-3 leave 2.
    std::uint64_t next_number;
    // Damage on the last line is taken as an interrupted append and dropped without a copy, even
    // if the line ends in a line feed. Damage followed by further lines cannot come from that, so
    // the whole journal is kept aside.
    bool set_aside;
  };
  const std::vector<Case> cases = {
      {"empty", "", {"fx-1"}, 1, false},
      {"two whole lines", fx2 + fx3, {"fx-1", "fx-2", "fx-3"}, 3, false},
      {"last line without its line feed", fx2 + fx3.substr(0, fx3.size() - 1), {"fx-1", "fx-2"}, 2, false},
      {"last line cut in the middle", fx2 + fx3.substr(0, 20), {"fx-1", "fx-2"}, 2, false},
      {"last line not json", fx2 + "{\"id\":\n", {"fx-1", "fx-2"}, 2, false},
      {"last line zeros", fx2 + std::string(40, '\0'), {"fx-1", "fx-2"}, 2, false},
      {"an id effects.json holds", fx1_again + fx2, {"fx-1", "fx-2"}, 2, false},
      {"damaged middle line", fx2 + "garbage\n" + fx3, {"fx-1", "fx-2"}, 3, true},
      {"blank middle line", fx2 + "\n" + fx3, {"fx-1", "fx-2"}, 3, true},
      {"a bad record in the middle", fx2 + R"({"id":"fx-7","agent":"a"})" "\n" + fx9, {"fx-1", "fx-2"}, 9, true},
      {"damaged first line", "x\n" + fx2, {"fx-1"}, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LastingEffects stored;
    (void)add_lasting_effect(stored, "claude-code", "stripe", Effect::Lasting, "h-1", 1, kNow);
    ASSERT_TRUE(save_effects(stored, dir.path()));
    write_text(dir / "effects.journal", c.journal);

    LastingEffects loaded = load_effects(dir.path());
    EXPECT_EQ(ids_of(loaded), c.ids);
    EXPECT_EQ(loaded.list.front(), stored.list.front());  // effects.json wins over a line with its id
    EXPECT_EQ(loaded.next_effect_number, c.next_number);
    EXPECT_FALSE(loaded.journal_blocked);
    EXPECT_FALSE(loaded.journal_torn);
    // Named by the hash of the whole journal, including the good lines before the damage.
    const std::filesystem::path aside = dir / ("effects.journal.corrupt-" + sha256_hex(c.journal).substr(0, 8));
    EXPECT_EQ(std::filesystem::exists(aside), c.set_aside);
    if (c.set_aside) {
      EXPECT_EQ(file_or_empty(aside), c.journal);
      EXPECT_NE(file_or_empty(dir / "korvad.log").find("effects.journal is damaged"), std::string::npos);
    }
    // Whatever was kept is in effects.json now, and the journal is empty, so
    // the next line appended never follows a piece of one.
    EXPECT_EQ(file_or_empty(dir / "effects.json"), effects_to_text(loaded.list));
    EXPECT_EQ(file_or_empty(dir / "effects.journal"), "");
    ASSERT_TRUE(add_lasting_effect(loaded, "a", "s", Effect::Lasting, std::nullopt, 1, kNow));
    ASSERT_TRUE(append_effect_journal(loaded, loaded.list.back(), dir.path()));
    // A further load must return the old effects and the new one, which shows that the appended
    // line stands on its own and can be read.
    EXPECT_EQ(load_effects(dir.path()).list, loaded.list);
  }
}

TEST(EffectsJournal, ATornLastLineIsCutOffEvenWhenEffectsJsonCannotBeWritten) {
  TempDir dir;
  fail_writes_for_tests(dir / "effects.json", EIO);  // blocks every full save
  const std::string fx2 = effect_journal_line(EffectRec{.id = "fx-2", .agent = "a", .service = "s"});
  write_text(dir / "effects.journal", fx2 + "{\"id\":\"fx-3\",");
  LastingEffects loaded = load_effects(dir.path());
  // Shows that folding really failed, which leaves the journal as the only copy of fx-2. Emptying
  // it here would lose the effect.
  EXPECT_FALSE(std::filesystem::exists(dir / "effects.json"));
  EXPECT_EQ(ids_of(loaded), std::vector<std::string>{"fx-2"});
  // Only the unfinished piece is cut off; the whole line before it stays byte for byte.
  EXPECT_EQ(file_or_empty(dir / "effects.journal"), fx2);
  // The journal still takes new effects, each after a whole line.
  loaded = journal_adds(dir.path(), std::move(loaded), 1);
  EXPECT_EQ(load_effects(dir.path()).list, loaded.list);
  fail_writes_for_tests(dir / "effects.json", 0);
}

TEST(EffectsJournal, AFolderInTheJournalsPlaceIsMovedAsideAndANewJournalStarts) {
  TempDir dir;
  LastingEffects stored;
  (void)add_lasting_effect(stored, "claude-code", "stripe", Effect::Lasting, "h-1", 1, kNow);
  ASSERT_TRUE(save_effects(stored, dir.path()));
  std::filesystem::create_directory(dir / "effects.journal");
  write_text(dir / "effects.journal" / "inside", "x");

  LastingEffects loaded = load_effects(dir.path());
  EXPECT_FALSE(loaded.journal_blocked);
  EXPECT_EQ(loaded.list, stored.list);
  const std::filesystem::path aside = set_aside_entry(dir.path(), "effects.journal.damaged-");
  ASSERT_FALSE(aside.empty());
  // The folder was renamed with its contents, not deleted to make room.
  EXPECT_EQ(file_or_empty(aside / "inside"), "x");
  ASSERT_TRUE(add_lasting_effect(loaded, "a", "s", Effect::Lasting, std::nullopt, 2, kNow));
  EXPECT_TRUE(append_effect_journal(loaded, loaded.list.back(), dir.path()));
  EXPECT_EQ(ids_of(load_effects(dir.path())), (std::vector<std::string>{"fx-1", "fx-2"}));
}

TEST(EffectsJournal, ADamagedEffectsFileKeepsTheJournalsEffectsAndItsNumbers) {
  // Six effects were given; fx-5 and fx-6 live in the journal, fx-5 still
  // pending, and then effects.json is damaged.
  std::string whole = "[";
  for (int i = 1; i <= 4; ++i) whole += (i > 1 ? "," : "") + record_text("fx-" + std::to_string(i), "cancelled");
  whole += "]";
  // None of these texts can be read as a list. The empty one counts as damage too, unlike an empty
  // journal or a missing effects.json, and is expected under a corrupt- name.
  const struct {
    const char* name;
    std::string text;
    std::uint64_t highest;  // the highest number anything still shows
  } cases[] = {
      {"garbage", "\x7f" "ELF \x01\x02 not a list", 6},
      {"truncated", whole.substr(0, whole.size() * 3 / 4), 6},
      {"empty", "", 6},
      {"zeroed", std::string(whole.size(), '\0'), 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir / "effects.json", c.text);
    LastingEffects journal;
    // Stands for the four effects given before, so the two adds below become fx-5 and fx-6.
    journal.next_effect_number = 4;
    (void)add_lasting_effect(journal, "claude-code", "stripe", Effect::Lasting, "h-5", 5, kNow);
    (void)add_lasting_effect(journal, "claude-code", "stripe", Effect::Lasting, "h-6", 6, kNow);
    // Must come before the lines are built, since each line carries the state its record has at
    // that moment.
    journal.list.back().state = EffectState::Cancelled;
    // The helper replaces the whole file, so each pass writes the earlier lines again with one
    // more at the end.
    for (const EffectRec& effect : journal.list) write_text(dir / "effects.journal", file_or_empty(dir / "effects.journal") + effect_journal_line(effect));

    LastingEffects loaded = load_effects(dir.path());
    EXPECT_FALSE(loaded.file_blocked);
    // The damaged file is kept byte for byte under a name of its own.
    const std::filesystem::path aside = set_aside_entry(dir.path(), "effects.json.corrupt-");
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(file_or_empty(aside), c.text);
    // The journal's effects are all there; the pending one can still be
    // cancelled by the stop button, which cancels every pending effect.
    ASSERT_EQ(ids_of(loaded), (std::vector<std::string>{"fx-5", "fx-6"}));
    EXPECT_EQ(loaded.list.front().state, EffectState::Pending);
    EXPECT_EQ(loaded.list.front().handle, "h-5");
    // Numbering goes on after every id still shown, never from fx-1.
    EXPECT_EQ(add_lasting_effect(loaded, "a", "s", Effect::Lasting, std::nullopt, 7, kNow),
              "fx-" + std::to_string(c.highest + 1));
    // And what was kept survives the next opening.
    ASSERT_TRUE(save_effects(loaded, dir.path()));
    EXPECT_EQ(ids_of(load_effects(dir.path())), (std::vector<std::string>{"fx-5", "fx-6", "fx-7"}));
  }
}

TEST(EffectsJournal, IdsATruncatedFileStillShowsAreNeverGivenAgain) {
  TempDir dir;
  std::string whole = "[";
  for (int i = 1; i <= 9; ++i) whole += (i > 1 ? "," : "") + record_text("fx-" + std::to_string(i));
  whole += "]";
  // The 20 bytes cut off are the last record's state field with its comma, the closing brace and
  // the closing bracket. The text no longer parses, but the id fx-9 can still be seen in it, so
  // the next one is fx-10.
  write_text(dir / "effects.json", whole.substr(0, whole.size() - 20));
  LastingEffects loaded = load_effects(dir.path());
  EXPECT_EQ(add_lasting_effect(loaded, "a", "s", Effect::Lasting, std::nullopt, 1, kNow), "fx-10");
}

TEST(EffectsJournal, ALinkInTheJournalsPlaceIsNeverWrittenThrough) {
  TempDir dir;
  write_text(dir / "elsewhere", "");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "effects.journal");
  LastingEffects effects;
  (void)add_lasting_effect(effects, "a", "s", Effect::Lasting, std::nullopt, 1, kNow);
  // No load has moved the link aside here, so the append meets it directly and must refuse it. Its
  // target exists and could be written, so following the link would have succeeded.
  EXPECT_FALSE(append_effect_journal(effects, effects.list.back(), dir.path()));
  EXPECT_EQ(file_or_empty(dir / "elsewhere"), "");
}

TEST(EffectsJournal, AFullSaveEmptiesTheJournalItNowHolds) {
  TempDir dir;
  LastingEffects effects = journal_adds(dir.path(), LastingEffects{}, 3);
  // Changed only in memory: the journal's line for this effect still says pending. The reload at
  // the end matches only if the full save carried the new state.
  effects.list[1].state = EffectState::Cancelled;
  ASSERT_TRUE(save_effects(effects, dir.path()));
  EXPECT_EQ(file_or_empty(dir / "effects.journal"), "");
  EXPECT_EQ(effects.journal_lines, 0u);
  EXPECT_EQ(effects.journal_bytes, 0u);
  EXPECT_EQ(load_effects(dir.path()).list, effects.list);
}

TEST(EffectsJournal, CompactionWritesWhatAFullSaveWrites) {
  TempDir journalled;
  TempDir saved;
  LastingEffects effects;
  (void)add_lasting_effect(effects, "claude-code", "stripe", Effect::Irreversible, "h\"1", 3, kNow);
  ASSERT_TRUE(save_effects(effects, journalled.path()));
  effects = journal_adds(journalled.path(), std::move(effects), 5, "agent \u00e9\n");

  // Five lines are below the limit, yet the direct call below still folds them: whether compaction
  // is due is for the caller to ask.
  EXPECT_FALSE(effects_journal_due(effects));
  ASSERT_TRUE(compact_effects_journal(effects, journalled.path()));
  // Saving changes the journal counters of the object it is given, so the comparison file is
  // written from a copy.
  LastingEffects copy = effects;
  ASSERT_TRUE(save_effects(copy, saved.path()));
  EXPECT_EQ(file_or_empty(journalled / "effects.json"), file_or_empty(saved / "effects.json"));
  EXPECT_EQ(file_or_empty(journalled / "effects.journal"), "");
  // Nothing to fold: nothing is written.
  std::filesystem::remove(journalled / "effects.json");
  // The journal counters are zero after the first compaction, so this call succeeds without
  // writing. Removing effects.json beforehand makes any write visible.
  ASSERT_TRUE(compact_effects_journal(effects, journalled.path()));
  EXPECT_FALSE(std::filesystem::exists(journalled / "effects.json"));
}

TEST(EffectsJournal, CompactionFallsDueByLinesOrBytes) {
  LastingEffects effects;
  // Both counters stand one below their limits, which is not yet due. Reaching either limit
  // exactly is enough, as the next two steps show one at a time.
  effects.journal_lines = kEffectsJournalCompactLines - 1;
  effects.journal_bytes = kEffectsJournalCompactBytes - 1;
  EXPECT_FALSE(effects_journal_due(effects));
  effects.journal_lines = kEffectsJournalCompactLines;
  EXPECT_TRUE(effects_journal_due(effects));
  // Back to a low line count, so that only the bytes can make compaction due.
  effects.journal_lines = 1;
  effects.journal_bytes = kEffectsJournalCompactBytes;
  EXPECT_TRUE(effects_journal_due(effects));
}

TEST(EffectsJournal, NoDataFolderWritesNothing) {
  LastingEffects effects;
  (void)add_lasting_effect(effects, "a", "s", Effect::Lasting, std::nullopt, 1, kNow);
  EXPECT_TRUE(append_effect_journal(effects, effects.list.back(), std::nullopt));
  // The append reports success but the counter stays at 0, since no line was written.
  EXPECT_EQ(effects.journal_lines, 0u);
}

TEST(LastingEffect, EffectNoneAddsNothingAndDropsTheHandle) {
  LastingEffects effects;
  // Starting above zero shows that an effect of kind None uses up no number.
  effects.next_effect_number = 5;
  EXPECT_EQ(add_lasting_effect(effects, "a", "s", Effect::None, "stripe-pi:1", 1, kNow), std::nullopt);
  EXPECT_TRUE(effects.list.empty());
  EXPECT_EQ(effects.next_effect_number, 5u);
}

TEST(LastingEffect, NewEffectsArePendingAndNumberedInTurn) {
  LastingEffects effects;
  EXPECT_EQ(add_lasting_effect(effects, "a", "stripe", Effect::Irreversible, "h", 4, kNow), "fx-1");
  EXPECT_EQ(add_lasting_effect(effects, "b", "meta", Effect::Lasting, std::nullopt, 5, kNow + 1), "fx-2");
  ASSERT_EQ(effects.list.size(), 2u);
  // The fields are given by position: id, agent, service, irreversible, handle, receipt, time,
  // state. The fourth is true for Irreversible and false for Lasting.
  EXPECT_EQ(effects.list[0], (EffectRec{"fx-1", "a", "stripe", true, "h", 4, kNow, EffectState::Pending}));
  EXPECT_EQ(effects.list[1], (EffectRec{"fx-2", "b", "meta", false, std::nullopt, 5, kNow + 1, EffectState::Pending}));
}

TEST(LastingEffect, NumberingThatWouldWrapGivesNoId) {
  LastingEffects effects;
  // Adding one to the largest 64-bit value would wrap to 0 and start the ids over, so the add must
  // refuse and leave the list unchanged.
  effects.next_effect_number = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(add_lasting_effect(effects, "a", "s", Effect::Lasting, std::nullopt, 1, kNow), std::nullopt);
  EXPECT_TRUE(effects.list.empty());
}

TEST(CancelTemplate, FillsEachPlaceholderOnceInOnePass) {
  struct Case {
    const char* name;
    std::uint64_t nonce;
    std::vector<std::string> values;
    std::string template_text;
    std::string expected;
  };
  // Text that is not an exact placeholder is copied as it stands. In {{0}} the first brace starts
  // none and is kept, {0} becomes x and the last brace is copied, giving {x}. With values x and y,
  // {1}{0}{1}-{nonce}{nonce} and nonce 3 give yxy-33.
  const std::vector<Case> cases = {
      {"value and nonce", 17, {"ab"}, R"({"order":"{0}","nonce":{nonce}})", R"({"order":"ab","nonce":17})"},
      {"no placeholders", 17, {"ab"}, "DELETE /orders", "DELETE /orders"},
      {"every occurrence", 3, {"x", "y"}, "{1}{0}{1}-{nonce}{nonce}", "yxy-33"},
      {"index past the values stays", 1, {"x"}, "{0}/{1}", "x/{1}"},
      {"leading zero is no index", 1, {"x"}, "{00}{0}", "{00}x"},
      {"unclosed brace stays", 1, {"x"}, "a{0", "a{0"},
      {"brace before a placeholder", 1, {"x"}, "{{0}}", "{x}"},
      {"empty braces stay", 1, {"x"}, "{}", "{}"},
      {"nonce in a value is not a placeholder", 9, {"nonce"}, "{0}", "nonce"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto filled = fill_cancel_template(c.nonce, c.values, c.template_text);
    // Ends the test on a refusal, because the next line reads the result and may do so only when
    // there is one.
    ASSERT_TRUE(filled) << filled.error();
    EXPECT_EQ(*filled, c.expected);
  }
}

TEST(CancelTemplate, RefusesAValueHoldingABrace) {
  // Read after it, "{1}" inside the first value would become the second.
  for (const std::vector<std::string>& values : {std::vector<std::string>{"a{1}", "b"},
                                                 std::vector<std::string>{"x", "}"}, std::vector<std::string>{"{"}}) {
    // A lone opening or closing brace is refused as well as a whole placeholder, and in any
    // position: the second list has its brace in the second value.
    auto filled = fill_cancel_template(1, values, "{0}:{1}");
    // The streamed text is evaluated only when the expectation fails, which is when the result
    // does hold a value to read.
    EXPECT_FALSE(filled) << *filled;
  }
}

}  // namespace
}  // namespace korva
