#include "core/action/agent_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/action/path_class.hpp"
#include "core/foundation/json_read.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using testing::EnvGuard;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Strings = std::vector<std::string>;

constexpr std::int64_t kDay = 86'400;
constexpr std::int64_t kNow = 1'700'000'000;
const std::string kSha(64, 'a');

std::string w_line(const std::string& key, const std::string& agent, std::int64_t ts, const std::string& root = "") {
  return written_line(Written{key, agent, ts, root});
}

std::string a_line(const std::string& key, const std::string& sha, bool yes, std::int64_t ts) {
  return answered_line(Answered{key, sha, yes, ts});
}

Strings written_keys(const AgentFiles& state) {
  Strings keys;
  for (const Written& w : state.written) keys.push_back(w.key);
  return keys;
}

ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

Json input_of(const std::string& text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Json();
}

TEST(AgentFiles, LinesAreCanonicalJson) {
  EXPECT_EQ(w_line("/p/x.sh", "claude-code", 5, "/p"),
            R"({"w":{"agent":"claude-code","key":"/p/x.sh","root":"/p","ts":5}})");
  EXPECT_EQ(a_line("/p/x.sh", "cmd:" + kSha, true, 7),
            R"({"a":{"key":"/p/x.sh","sha256":"cmd:)" + kSha + R"(","ts":7,"yes":true}})");
  // Text from outside never breaks a line.
  EXPECT_EQ(w_line("/p/a\nb\"", "x", -1), R"({"w":{"agent":"x","key":"/p/a\nb\"","root":"","ts":-1}})");
}

TEST(AgentFiles, RecordReaders) {
  auto w = read_written(input_of(R"(["/p/.git/hooks/pre-push","a",3])"));
  ASSERT_TRUE(w.has_value()) << w.error().text();
  EXPECT_EQ(w->root, "");
  EXPECT_TRUE(w->is_task);
  w = read_written(input_of(R"({"key":"/p/x","agent":"a","ts":3,"root":"/p","extra":1})"));
  ASSERT_TRUE(w.has_value());
  EXPECT_FALSE(w->is_task);
  EXPECT_EQ(read_written(input_of(R"({"key":"/p/x","agent":"a"})")).error().message, "missing field `ts`");
  EXPECT_FALSE(read_written(input_of(R"({"key":"/p/x","agent":"a","ts":1,"ts":2})")).has_value());

  auto a = read_answered(input_of(R"({"key":"k","sha256":"s","yes":false,"ts":9})"));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, (Answered{"k", "s", false, 9}));
  EXPECT_EQ(read_answered(input_of(R"({"key":"k","sha256":"s","ts":9})")).error().message, "missing field `yes`");
}

// Load cases: the file's lines, the entries kept, and whether the file is
// rewritten to exactly those entries.
TEST(AgentFiles, LoadKeepsLastRecordsAndCompacts) {
  struct Case {
    const char* name;
    std::string text;
    Strings keys;          // written keys kept, in order
    std::size_t answered;  // answered entries kept
    bool rewritten;
  };
  const std::int64_t t = kNow;
  const Case cases[] = {
      {"clean file stays", w_line("/a", "x", t) + "\n" + a_line("/a", kSha, true, t) + "\n", {"/a"}, 1, false},
      {"three writes of one key",
       w_line("/a", "x", t - 2) + "\n" + w_line("/a", "y", t - 1) + "\n" + w_line("/a", "z", t) + "\n",
       {"/a"},
       0,
       true},
      {"a replaced key moves to the end",
       w_line("/a", "x", t) + "\n" + w_line("/b", "x", t) + "\n" + w_line("/a", "x", t) + "\n",
       {"/b", "/a"},
       0,
       true},
      {"30 days older than the newest goes",
       w_line("/old", "x", t - 30 * kDay) + "\n" + w_line("/a", "x", t) + "\n",
       {"/a"},
       0,
       true},
      {"one second short of 30 days stays",
       w_line("/old", "x", t - 30 * kDay + 1) + "\n" + w_line("/a", "x", t) + "\n",
       {"/old", "/a"},
       0,
       false},
      {"an old answer goes too",
       a_line("/a", kSha, false, t - 31 * kDay) + "\n" + w_line("/a", "x", t) + "\n",
       {"/a"},
       0,
       true},
      {"garbage and blank lines go", "not json\n\n" + w_line("/a", "x", t) + "\n{\"q\":1}\n", {"/a"}, 0, true},
      {"crlf endings and no final break", w_line("/a", "x", t) + "\r\n" + w_line("/b", "x", t), {"/a", "/b"}, 0, false},
      {"w is tried first",
       R"({"a":{"key":"/z","sha256":"s","yes":true,"ts":1},"w":{"key":"/w","agent":"x","ts":1}})"
       "\n",
       {"/w"},
       0,
       false},
      {"a bad w falls back to a",
       R"({"w":{"key":"/w"},"a":{"key":"/z","sha256":"s","yes":true,"ts":)" + std::to_string(t) + "}}\n",
       {},
       1,
       false},
      {"one answer per key and version",
       a_line("/a", kSha, false, t) + "\n" + a_line("/a", kSha, true, t) + "\n" + a_line("/a", "cmd:" + kSha, true, t) +
           "\n",
       {},
       2,
       true},
      {"empty file", "", {}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "agent-files.jsonl";
    write_file(path, c.text);
    const ino_t before = inode_of(path);
    const AgentFiles state = load_agent_files(dir.path());
    EXPECT_EQ(written_keys(state), c.keys);
    EXPECT_EQ(state.answered.size(), c.answered);
    if (c.rewritten) {
      std::string expected;
      for (const Written& w : state.written) expected += written_line(w) + "\n";
      for (const Answered& a : state.answered) expected += answered_line(a) + "\n";
      EXPECT_EQ(read_file(path), expected);
    } else {
      EXPECT_EQ(read_file(path), c.text);
      EXPECT_EQ(inode_of(path), before);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "agent-files.jsonl.tmp"));
  }
}

TEST(AgentFiles, LoadWithoutFileOrFolder) {
  TempDir dir;
  const AgentFiles state = load_agent_files(dir.path());
  EXPECT_TRUE(state.written.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "agent-files.jsonl"));
  EXPECT_TRUE(load_agent_files(std::nullopt).written.empty());
}

TEST(AgentFiles, LoadMarksTaskFiles) {
  TempDir dir;
  write_file(dir / "agent-files.jsonl",
             w_line("/p/package.json", "x", kNow) + "\n" + w_line("/p/run.sh", "x", kNow) + "\n");
  const AgentFiles state = load_agent_files(dir.path());
  ASSERT_EQ(state.written.size(), 2u);
  EXPECT_TRUE(state.written[0].is_task);
  EXPECT_FALSE(state.written[1].is_task);
}

TEST(AgentFiles, FlushAppendsAndDropsWhatCannotBeWritten) {
  TempDir dir;
  AgentFiles state;
  state.pending = {"one", "two"};
  flush_agent_files(state, std::nullopt);
  EXPECT_TRUE(state.pending.empty());

  // The folder is missing: the lines are lost, and the next flush tries again.
  const auto missing = dir / "later";
  state.pending = {"lost"};
  flush_agent_files(state, missing);
  EXPECT_TRUE(state.pending.empty());
  std::filesystem::create_directory(missing);
  state.pending = {"a", "b"};
  flush_agent_files(state, missing);
  state.pending = {"c"};
  flush_agent_files(state, missing);
  flush_agent_files(state, missing);  // nothing pending: nothing written
  EXPECT_EQ(read_file(missing / "agent-files.jsonl"), "a\nb\nc\n");
  struct stat st {};
  ASSERT_EQ(::stat((missing / "agent-files.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AgentFiles, FlushAfterCompactionAppendsToTheNewFile) {
  TempDir dir;
  write_file(dir / "agent-files.jsonl", "junk\n" + w_line("/a", "x", kNow) + "\n");
  AgentFiles state = load_agent_files(dir.path());
  record_script_answers(state, std::vector<ScriptNote>{ScriptNote{.key = "/a", .sha256 = kSha}}, true, kNow + 1,
                        dir.path());
  EXPECT_EQ(read_file(dir / "agent-files.jsonl"),
            w_line("/a", "x", kNow) + "\n" + a_line("/a", kSha, true, kNow + 1) + "\n");
}

TEST(AgentFiles, RecordingWrittenFiles) {
  TempDir dir;
  EnvGuard profile("USERPROFILE", std::nullopt);
  EnvGuard home("HOME", "/home/ann");
  AgentFiles state;
  const std::string cwd = "/work/Proj";
  const Json write = input_of(R"({"file_path":"Run.sh","content":"echo"})");

  record_written_files(state, "Write", write, "claude-code", cwd, kNow, dir.path());
  // Again within a day: nothing changes, nothing is written.
  record_written_files(state, "Write", write, "openclaw", cwd, kNow + kDay - 1, dir.path());
  ASSERT_EQ(state.written.size(), 1u);
  EXPECT_EQ(state.written[0], (Written{"/work/proj/run.sh", "claude-code", kNow, "/work/Proj", false}));
  // After a day: the time and the agent change, the root stays.
  record_written_files(state, "Edit", input_of(R"({"file_path":"/work/Proj/Run.sh"})"), "openclaw", "/elsewhere",
                       kNow + kDay, dir.path());
  EXPECT_EQ(state.written[0], (Written{"/work/proj/run.sh", "openclaw", kNow + kDay, "/work/Proj", false}));
  EXPECT_EQ(read_file(dir / "agent-files.jsonl"),
            w_line("/work/proj/run.sh", "claude-code", kNow, "/work/Proj") + "\n" +
                w_line("/work/proj/run.sh", "openclaw", kNow + kDay, "/work/Proj") + "\n");

  // A shell command records what it writes; a task file is marked; a word
  // built at run time and other tools record nothing.
  record_written_files(state, "Bash", input_of(R"({"command":"echo {} > ~/p/package.json; cp a $DEST"})"),
                       "claude-code", std::nullopt, kNow + kDay, dir.path());
  record_written_files(state, "Read", write, "claude-code", cwd, kNow + kDay, dir.path());
  record_written_files(state, "Bash", input_of(R"({"command":"echo hi > rel.txt"})"), "claude-code", std::nullopt,
                       kNow + kDay, dir.path());
  ASSERT_EQ(state.written.size(), 2u);
  EXPECT_EQ(state.written[1].key, "/home/ann/p/package.json");
  EXPECT_EQ(state.written[1].root, "");
  EXPECT_TRUE(state.written[1].is_task);

  // NotebookEdit reads all three members, in order.
  record_written_files(state, "NotebookEdit", input_of(R"({"notebook_path":"/n/a.ipynb","path":"/n/b.ipynb"})"),
                       "claude-code", cwd, kNow + kDay, dir.path());
  EXPECT_EQ(written_keys(state),
            (Strings{"/work/proj/run.sh", "/home/ann/p/package.json", "/n/a.ipynb", "/n/b.ipynb"}));
}

TEST(AgentFiles, RecordingForgetsOldEntriesButNotFutureOnes) {
  AgentFiles state;
  state.written = {{"/old", "a", kNow - 30 * kDay}, {"/future", "a", kNow + 5 * kDay}, {"/fresh", "a", kNow - 1}};
  state.answered = {{"/old", kSha, true, kNow - 30 * kDay}, {"/fresh", kSha, true, kNow - 29 * kDay}};
  record_written_files(state, "Write", input_of(R"({"file_path":"/future"})"), "b", std::nullopt, kNow, std::nullopt);
  EXPECT_EQ(written_keys(state), (Strings{"/future", "/fresh"}));
  EXPECT_EQ(state.written[0].agent, "a");  // dated after now: counts as fresh
  ASSERT_EQ(state.answered.size(), 1u);
  EXPECT_EQ(state.answered[0].key, "/fresh");
  // A word that does not resolve changes nothing, not even the ageing.
  state.written.push_back({"/older", "a", kNow - 40 * kDay});
  record_written_files(state, "Write", input_of(R"({"file_path":"rel.sh"})"), "b", std::nullopt, kNow, std::nullopt);
  EXPECT_EQ(state.written.size(), 3u);
}

TEST(AgentFiles, RecordingAnswers) {
  TempDir dir;
  AgentFiles state;
  state.answered = {{"/a", kSha, false, 1}, {"/b", kSha, true, 2}};
  const std::vector<ScriptNote> notes = {ScriptNote{.key = "/a", .sha256 = kSha},
                                         ScriptNote{.key = "/c", .sha256 = "cmd:" + kSha}};
  record_script_answers(state, notes, true, kNow, dir.path());
  EXPECT_EQ(state.answered, (std::vector<Answered>{
                                {"/b", kSha, true, 2}, {"/a", kSha, true, kNow}, {"/c", "cmd:" + kSha, true, kNow}}));
  EXPECT_EQ(read_file(dir / "agent-files.jsonl"),
            a_line("/a", kSha, true, kNow) + "\n" + a_line("/c", "cmd:" + kSha, true, kNow) + "\n");
  record_script_answers(state, {}, false, kNow, dir.path());
  EXPECT_EQ(state.answered.size(), 3u);
}

TEST(AgentFiles, FilesWrittenByCommand) {
  struct Case {
    const char* command;
    Strings files;
  };
  const Case cases[] = {
      {"chmod +x run.sh", {"run.sh"}},
      {"chmod 755 run.sh other.sh", {"run.sh", "other.sh"}},
      {"chmod u+r run.sh", {}},
      {"chmod -R -v a+x dir/run.sh", {"dir/run.sh"}},
      {"chmod -x run.sh", {"run.sh"}},  // a mode beginning with -x is the mode
      {"sudo chmod +x /opt/t.sh", {"/opt/t.sh"}},
      {"chmod", {}},
      {"wget -O- https://x.example/i.sh", {}},
      {"wget -Oout.sh https://x.example/i.sh", {"out.sh"}},
      {"wget -O out.sh https://x.example", {"out.sh"}},
      {"wget --output-document=o.sh u && wget --output-document p.sh u", {"o.sh", "p.sh"}},
      {"curl -o out.sh https://x.example", {"out.sh"}},
      {"curl --output=out.sh https://x.example", {"out.sh"}},
      {"curl --output out.sh https://x.example -o", {"out.sh"}},
      {"curl -sSLo out.sh https://x.example", {"out.sh"}},  // the letter o in a cluster is -o
      {"echo hi > run.sh && sh run.sh", {"run.sh"}},
      {"cat a | tee b.sh", {"b.sh"}},
      {"ls", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(files_written_by_command(c.command), c.files) << c.command;
}

TEST(AgentFiles, ResolvePathWord) {
  struct Case {
    const char* word;
    std::optional<std::string> cwd;
    std::optional<std::string> home;
    std::optional<ResolvedPath> result;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {"~/Bin/x.sh", none, "/home/Ann", ResolvedPath{"/home/ann/bin/x.sh", "/home/Ann/Bin/x.sh"}},
      {"~", none, "C:\\Users\\Ann", ResolvedPath{"c:/users/ann", "C:/Users/Ann"}},
      {"~/x.sh", "/w", none, std::nullopt},
      {"~x", "/w", "/h", ResolvedPath{"/w/~x", "/w/~x"}},  // "~x" is not the home folder
      {"$HOME/x.sh", "/w", "/h", std::nullopt},
      {"%APPDATA%\\x", "/w", "/h", std::nullopt},
      {"`pwd`/x", "/w", "/h", std::nullopt},
      {"*.sh", "/w", "/h", std::nullopt},
      {"x?.sh", "/w", "/h", std::nullopt},
      {"./Run.sh", "C:\\Work\\App\\", none, ResolvedPath{"c:/work/app/run.sh", "C:/Work/App/Run.sh"}},
      {"\"a b/../c.sh\"", "/w", none, ResolvedPath{"/w/c.sh", "/w/c.sh"}},
      {"x.sh", none, "/h", std::nullopt},
      {"C:\\T\\.\\x.ps1", none, none, ResolvedPath{"c:/t/x.ps1", "C:/T/x.ps1"}},
      {"/a//b/./c/", none, none, ResolvedPath{"/a/b/c", "/a/b/c"}},
      {"", "/w", "/h", std::nullopt},
      {"''", "/w", "/h", std::nullopt},
      {"/", "/w", "/h", ResolvedPath{"/", "/"}},
      {"\xc3\x84.sh", "/W", none, ResolvedPath{"/w/\xc3\xa4.sh", "/W/\xc3\x84.sh"}},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> cwd, home;
    if (c.cwd) cwd = *c.cwd;
    if (c.home) home = *c.home;
    EXPECT_EQ(resolve_path_word(c.word, cwd, home), c.result) << c.word;
  }
}

TEST(AgentFiles, LooksAbsoluteAndHomeFolder) {
  for (const char* w : {"/x", "~", "~x", "\\x", "c:", "C:\\x", "x:y"}) EXPECT_TRUE(looks_absolute(w)) << w;
  for (const char* w : {"", "x", "./x", ":x"}) EXPECT_FALSE(looks_absolute(w)) << w;

  {
    EnvGuard profile("USERPROFILE", "C:\\Users\\Ann");
    EnvGuard home("HOME", "/home/ann");
    EXPECT_EQ(agent_home_folder(), "C:\\Users\\Ann");
  }
  {
    EnvGuard profile("USERPROFILE", "");
    EnvGuard home("HOME", "/home/ann");
    EXPECT_EQ(agent_home_folder(), "/home/ann");
  }
  {
    EnvGuard profile("USERPROFILE", std::nullopt);
    EnvGuard home("HOME", std::nullopt);
    EXPECT_EQ(agent_home_folder(), std::nullopt);
  }
}

}  // namespace
}  // namespace korva

namespace korva {
namespace {

TEST(AgentFiles, UnpackingsOfTarAndZip) {
  struct Case {
    const char* command;
    std::vector<Unpacking> expected;
  };
  const Case cases[] = {
      {"tar xf a.tar", {{"a.tar", ""}}},
      {"tar -xzf a.tgz -C out", {{"a.tgz", "out"}}},
      {"tar xvzf a.tgz --directory=lib", {{"a.tgz", "lib"}}},
      {"tar --extract --file=a.tar", {{"a.tar", ""}}},
      {"tar -xfa.tar", {{"a.tar", ""}}},
      {"curl -s https://example.com/a.tgz | tar xz", {{"-", ""}}},
      {"unzip -o pkg.zip -d lib", {{"pkg.zip", "lib"}}},
      {"7z x pkg.7z -oout", {{"pkg.7z", "out"}}},
      {"tar cf a.tar src", {}},
      {"tar tf a.tar", {}},
      {"unzip", {}},
  };
  for (const Case& c : cases) {
    const std::vector<Unpacking> got = unpackings(c.command);
    ASSERT_EQ(got.size(), c.expected.size()) << c.command;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].archive, c.expected[i].archive) << c.command;
      EXPECT_EQ(got[i].folder, c.expected[i].folder) << c.command;
    }
  }
}

// Unpacking an archive the agent wrote records the folder it unpacks
// into, which then stands for every file under it; an archive the agent
// did not write records nothing.
TEST(AgentFiles, UnpackingAnAgentArchiveRecordsItsFolder) {
  TempDir dir;
  EnvGuard profile("USERPROFILE", std::nullopt);
  EnvGuard home("HOME", "/home/ann");
  AgentFiles state;
  const std::string cwd = "/work/proj";
  record_written_files(state, "Write", input_of(R"({"file_path":"a.tgz","content":"x"})"), "claude-code", cwd, kNow,
                       dir.path());
  record_written_files(state, "Bash", input_of(R"({"command":"tar xzf vendor.tgz -C vendor"})"), "claude-code", cwd,
                       kNow, dir.path());
  EXPECT_EQ(state.find_written("/work/proj/vendor/run.sh"), nullptr);
  record_written_files(state, "Bash", input_of(R"({"command":"tar xzf a.tgz -C out"})"), "claude-code", cwd, kNow,
                       dir.path());
  ASSERT_NE(state.find_written("/work/proj/out/run.sh"), nullptr);
  EXPECT_NE(state.find_written("/work/proj/out/deep/er/x.py"), nullptr);
  EXPECT_EQ(state.find_written("/work/proj/outside.sh"), nullptr);
  // The same command that fetches the archive unpacks it.
  record_written_files(state, "Bash", input_of(R"({"command":"curl -o b.zip https://x/b.zip && unzip b.zip"})"),
                       "claude-code", cwd, kNow, dir.path());
  EXPECT_NE(state.find_written("/work/proj/anything.sh"), nullptr);
  // The folder entries survive a reload.
  const AgentFiles loaded = load_agent_files(dir.path());
  EXPECT_NE(loaded.find_written("/work/proj/out/run.sh"), nullptr);
}

// The files a patch names are written by the command that applies it, as
// they stand after the patch's first part is cut and in the folder it is
// applied in.
TEST(AgentFiles, ApplyingAPatchRecordsTheFilesItNames) {
  TempDir dir;
  TempDir proj;
  EnvGuard profile("USERPROFILE", std::nullopt);
  EnvGuard home("HOME", "/home/ann");
  write_file(proj.path() / "p.diff", "--- /dev/null\n+++ b/tools/run.sh\n@@ -0,0 +1 @@\n+id\n");
  AgentFiles state;
  const std::string cwd = proj.path().string();
  for (const char* command : {"git apply p.diff", "patch -p1 < p.diff", "patch -p1 -i p.diff -d sub"}) {
    state = AgentFiles();
    Json input = Json::object();
    input.set("command", command);
    record_written_files(state, "Bash", input, "claude-code", cwd, kNow, dir.path());
    const std::string expected = std::string(command).ends_with("sub") ? "/sub/tools/run.sh" : "/tools/run.sh";
    EXPECT_NE(state.find_written(path_key(cwd + expected)), nullptr) << command;
  }
  state = AgentFiles();
  record_written_files(state, "Bash", input_of(R"({"command":"git apply --check missing.diff"})"), "claude-code", cwd,
                       kNow, dir.path());
  EXPECT_TRUE(state.written.empty());
}

}  // namespace
}  // namespace korva
