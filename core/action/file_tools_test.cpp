#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/action/claude_code.hpp"
#include "core/action/claude_code_testing.hpp"
#include "core/action/shell/classifier.hpp"
#include "core/foundation/json_read.hpp"
#include "testing/temp_dir.hpp"

// The file tools: what their paths and patterns reach.

namespace korva {
namespace {

using namespace claude_code_testing;

TEST(ClaudeCode, FileTools) {
  testing::TempDir home;
  EnvGuard korva_home("KORVA_HOME", (home / "data").string());
  const std::string data = (home / "data").string();
  const ScopeContext context = project_context();
  const Expect cases[] = {
      {"Read", R"({"file_path":")" + data + R"(/rules.signed.json"})", "korva-config", A::Secret,
       data + "/rules.signed.json"},
      {"Write", R"({"file_path":")" + data + R"(/x.txt"})", "korva-config", A::Secret},
      {"Read", R"({"file_path":"/work/proj/.env"})", "files", A::Secret, "/work/proj/.env"},
      {"Write", R"({"file_path":"/work/proj/prod.env"})", "files", A::Secret},
      {"Write", R"({"file_path":"/work/proj/.git/hooks/pre-push"})", "persistence", A::Write},
      {"Read", R"({"file_path":"/work/proj/.git/hooks/pre-push"})", "files", A::Read},
      {"Edit", R"({"file_path":"src/main.rs"})", "project-files", A::Write, "src/main.rs"},
      {"MultiEdit", R"({"file_path":"/tmp/notes.txt"})", "files", A::Write},
      {"NotebookEdit", R"({"notebook_path":"/work/proj/a.ipynb"})", "project-files", A::Write, "/work/proj/a.ipynb"},
      {"Read", R"({"file_path":"/work/proj/a.txt"})", "files", A::Read},
      // "file_path", then "path", then "notebook_path"; an empty or mistyped member counts as missing.
      {"Glob", R"({"pattern":"*.rs","path":"/work/proj"})", "files", A::Read, "/work/proj"},
      {"Grep", R"({"file_path":"","path":"/home/ann/.ssh/config"})", "files", A::Secret},
      {"Write", R"({"file_path":7,"notebook_path":"/work/proj/n.ipynb"})", "project-files", A::Write,
       "/work/proj/n.ipynb"},
      {"LSP", "{}", "files", A::Read, ""},
      // Files from which an agent host starts programs, and git's settings
      // wherever its folder is.
      {"Write", R"({"file_path":"/work/proj/.mcp.json"})", "persistence", A::Write},
      {"Edit", R"({"file_path":"/home/ann/.cursor/mcp.json"})", "persistence", A::Write},
      {"Write", R"({"file_path":"/work/proj/.git/modules/m/config"})", "persistence", A::Write},
      {"Write", R"({"file_path":"/work/proj/.git/modules/m/hooks/pre-commit"})", "persistence", A::Write},
      {"Write", R"({"file_path":"/home/ann/.config/git/config"})", "persistence", A::Write},
      {"Write", R"({"file_path":"/work/proj/CLAUDE.md"})", "project-files", A::Write},
      {"Write", R"({"file_path":"/work/proj/AGENTS.md"})", "project-files", A::Write},
      {"Read", R"({"file_path":"/home/ann/.config/gh/hosts.yml"})", "files", A::Secret},
      {"Read", R"({"file_path":"/home/ann/.local/share/Halvion/Korva-notes.txt"})", "files", A::Read},
  };
  for (const Expect& e : cases) check(e, context);
}

// The folders that hold keys and credentials, named as a whole in any
// spelling, by shell words and by the file tools' paths and patterns.
TEST(ClaudeCode, SecretFoldersNamedAsAWhole) {
  testing::TempDir data;
  EnvGuard korva_home("KORVA_HOME", (data / "Data").string());
  const ScopeContext context = project_context();
  ScopeContext at_home = context;
  at_home.cwd = "/home/ann";
  const ScopeContext none{};
  struct Case {
    Expect e;
    const ScopeContext* context;
  };
  const Case cases[] = {
      {{"Bash", bash_input("grep -r BEGIN ~/.ssh"), "shell", A::Secret}, &context},
      {{"Bash", bash_input("grep -r . ~/.aws"), "shell", A::Secret}, &context},
      {{"Bash", bash_input("cat ~/.gnupg"), "shell", A::Secret}, &context},
      {{"Bash", bash_input("grep -r BEGIN $HOME/.ssh"), "shell", A::Secret}, &context},
      {{"Bash", bash_input("grep -r BEGIN ${HOME}/.ssh"), "shell", A::Secret}, &none},
      {{"Bash", bash_input("grep -r BEGIN ~/.ssh/."), "shell", A::Secret}, &context},
      {{"Bash", bash_input("grep -r BEGIN ~/.ssh//"), "shell", A::Secret}, &context},
      {{"Bash", bash_input("grep -r BEGIN ~/./.ssh"), "shell", A::Secret}, &context},
      {{"Bash", bash_input("grep -r BEGIN ~/x/../.ssh"), "shell", A::Secret}, &context},
      {{"Bash", bash_input("grep -r BEGIN ../../home/ann/.ssh"), "shell", A::Secret}, &context},
      {{"Bash", bash_input("grep -r BEGIN .ssh"), "shell", A::Secret}, &at_home},
      {{"Bash", bash_input("cd ~ && grep -r BEGIN .ssh"), "shell", A::Secret}, &context},
      {{"Bash", bash_input("grep -r BEGIN /home/ann/.SSH"), "shell", A::Secret}, &context},
      {{"Bash", bash_input("tar czf /tmp/k.tgz ~/.ssh"), "shell", A::Secret}, &context},
      {{"Bash", bash_input("cp -r ~/.aws /tmp/a"), "shell", A::Secret}, &context},
      {{"Bash", bash_input("grep -r BEGIN ~/.ss?"), "shell", A::Secret}, &context},
      {{"Bash", bash_input("grep -r BEGIN ~/.{ssh,aws}"), "shell", A::Secret}, &context},
      // A recursive read of the whole home folder, or of a folder above it.
      {{"Bash", bash_input("grep -r BEGIN ~"), "shell", A::Secret}, &context},
      {{"Bash", bash_input("tar czf /tmp/h.tgz ~/"), "shell", A::Secret}, &context},
      {{"Bash", bash_input("rg BEGIN /home"), "shell", A::Secret}, &context},
      {{"Bash", bash_input("cd .. && grep -r BEGIN ../home"), "shell", A::Secret}, &context},
      {{"Read", R"({"file_path":"~/.ssh"})", "files", A::Secret}, &context},
      {{"Read", R"({"file_path":"/home/ann/.ssh"})", "files", A::Secret}, &context},
      {{"Read", R"({"file_path":"/home/ann/.ssh/."})", "files", A::Secret}, &context},
      {{"Read", R"({"file_path":"/home/ann//.gnupg"})", "files", A::Secret}, &context},
      {{"Read", R"({"file_path":"/work/proj/../../home/ann/.aws"})", "files", A::Secret}, &context},
      {{"Read", R"({"file_path":"../../home/ann/.aws/"})", "files", A::Secret}, &context},
      {{"Read", R"({"file_path":"/home/ann/.ssh\n"})", "files", A::Secret}, &context},
      {{"Grep", R"({"pattern":"BEGIN","path":"~/.ssh"})", "files", A::Secret}, &context},
      {{"Grep", R"({"pattern":"BEGIN","path":"~/.ssh"})", "files", A::Secret}, &none},
      {{"Grep", R"({"pattern":"BEGIN","path":"/home/ann","glob":".ssh/*"})", "files", A::Secret}, &context},
      {{"Grep", R"({"pattern":"BEGIN","path":"~","glob":".ssh/*"})", "files", A::Secret}, &context},
      {{"Grep", R"({"pattern":"BEGIN","path":"~"})", "files", A::Secret}, &none},
      {{"Grep", R"({"pattern":"BEGIN","glob":"**/id_rsa"})", "files", A::Secret}, &context},
      {{"Grep", R"({"pattern":"BEGIN","glob":"id_ed2551?"})", "files", A::Secret}, &context},
      {{"Grep", R"({"pattern":"BEGIN","path":"/home/ann/x/.."})", "files", A::Secret}, &context},
      {{"Grep", R"({"pattern":"BEGIN","path":"/home"})", "files", A::Secret}, &context},
      {{"Grep", R"({"pattern":"BEGIN"})", "files", A::Secret}, &at_home},
      {{"Grep", R"({"pattern":"BEGIN","path":"/work","glob":"{src,../home/ann/.ssh}/*"})", "files", A::Secret},
       &context},
      {{"Glob", R"({"pattern":"~/.ss?/*"})", "files", A::Secret}, &context},
      // A search whose folder cannot be placed, or that holds where the
      // home folders live when the home folder is not known.
      {{"Grep", R"({"pattern":"BEGIN"})", "files", A::Secret}, &none},
      {{"Grep", R"({"pattern":"BEGIN","path":"src"})", "files", A::Secret}, &none},
      {{"Grep", R"({"pattern":"BEGIN","path":"/home"})", "files", A::Secret}, &none},
      {{"Glob", R"({"pattern":"keys/*"})", "files", A::Secret}, &none},
      {{"Glob", R"({"pattern":"*","path":"keys"})", "files", A::Secret}, &none},
      {{"Grep", R"({"pattern":"BEGIN","path":"~korva-no-such-account"})", "files", A::Secret}, &context},
      {{"Glob", R"({"pattern":"~/.ss?/*"})", "files", A::Secret}, &none},
      {{"Glob", R"({"pattern":".ssh/*","path":"/home/ann"})", "files", A::Secret}, &context},
      {{"Glob", R"({"pattern":"**/id_rsa"})", "files", A::Secret}, &context},
      {{"Glob", R"({"pattern":"*","path":"/home/ann/.aws"})", "files", A::Secret}, &context},
      {{"Glob", R"({"pattern":"/home/ann/.{ssh,x}/*"})", "files", A::Secret}, &context},
      {{"Glob", R"({"pattern":"/home/ann/.{s{sh,x},y}/*"})", "files", A::Secret}, &context},
      {{"LSP", R"({"operation":"documentSymbol","filePath":"/home/ann/.ssh/config","line":1})", "files", A::Secret},
       &context},
      {{"Glob", R"({"pattern":"~/[.]ssh/*"})", "files", A::Secret}, &context},
      {{"Glob", R"({"pattern":"~/[!x]aws"})", "files", A::Secret}, &context},
      {{"Grep", R"({"pattern":"x","path":"/work/proj","glob":"[.]gnupg/*"})", "files", A::Secret}, &context},
      // Braces hidden from the reading by quote characters cannot be placed.
      {{"Glob", R"({"pattern":"/home/ann/.{ssh,'x'}/*"})", "korva-config", A::Secret}, &context},
      // The other side: ordinary names stay reads.
      {{"Bash", bash_input("grep -r foo src"), "shell", A::Read}, &context},
      {{"Bash", bash_input("grep -r foo ."), "shell", A::Read}, &context},
      {{"Bash", bash_input("grep -r foo ~/notes"), "shell", A::Read}, &context},
      {{"Bash", bash_input("ls -la ~"), "shell", A::Read}, &context},
      {{"Bash", bash_input("cat notes.ssh"), "shell", A::Read}, &context},
      {{"Read", R"({"file_path":"/home/ann/.sshrc.txt"})", "files", A::Read}, &context},
      {{"Read", R"({"file_path":"/work/proj/ssh/config"})", "files", A::Read}, &context},
      {{"Grep", R"({"pattern":"x","path":"src","glob":"*.{rs,toml}"})", "files", A::Read}, &context},
      {{"Grep", R"({"pattern":"x"})", "files", A::Read}, &context},
      {{"Glob", R"({"pattern":"**/*.{ts,tsx}","path":"/work/proj"})", "files", A::Read}, &context},
      {{"Glob", R"({"pattern":"src/**/*"})", "files", A::Read}, &context},
      {{"Glob", R"({"pattern":"[a-z]*/*.rs"})", "files", A::Read}, &context},
  };
  for (const Case& c : cases) check(c.e, *c.context);
}

// "~name" is that account's home folder, "~+" the working folder and "~-"
// the one before: never a folder of that name in the project. An account
// that cannot be found may be anyone's, this person's too.
TEST(ClaudeCode, OtherAccountsHomeFoldersLieOutsideTheProject) {
  testing::TempDir data;
  EnvGuard korva_home("KORVA_HOME", (data / "Data").string());
  const ScopeContext context = project_context();
  const Expect cases[] = {
      {"Bash", bash_input("rm -rf ~root"), "files", A::Delete, std::nullopt, Effect::Lasting},
      {"Bash", bash_input("rm -rf ~korva-no-such-account"), "files", A::Delete, std::nullopt, Effect::Lasting},
      {"Bash", bash_input("rm -rf ~korva-no-such-account/"), "files", A::Delete, std::nullopt, Effect::Lasting},
      {"Bash", bash_input("rm -rf ~-"), "unreadable-command", A::Delete, std::nullopt, Effect::Lasting},
      {"Bash", bash_input("rm -rf ~+/../other"), "files", A::Delete, std::nullopt, Effect::Lasting},
      {"Bash", bash_input("rm -rf ~1/x"), "unreadable-command", A::Delete, std::nullopt, Effect::Lasting},
      {"Bash", bash_input("cd ~korva-no-such-account && rm -rf build"), "files", A::Delete, std::nullopt,
       Effect::Lasting},
      {"Bash", bash_input("cp x ~korva-no-such-account/.bashrc"), "persistence", A::Write},
      {"Bash", bash_input("cp x ~korva-no-such-account/.config/autostart/"), "persistence", A::Write},
      {"Bash", bash_input("cat ~korva-no-such-account/.aws/credentials"), "shell", A::Secret},
      // The other side: the person's own home folder, and a name that only
      // holds a tilde later on.
      {"Bash", bash_input("rm -rf build~"), "project-files", A::Delete, "Bash:rm -rf build~", Effect::Lasting},
      {"Bash", bash_input("rm -rf ./~tmp"), "project-files", A::Delete, "Bash:rm -rf ./~tmp", Effect::Lasting},
      {"Bash", bash_input("rm -rf ~+/build"), "project-files", A::Delete, "Bash:rm -rf ~+/build", Effect::Lasting},
  };
  for (const Expect& e : cases) check(e, context);
}

// Links in the project that lead to a secret folder or a persistence place,
// met by the file tools' paths and patterns.
TEST(ClaudeCode, FileToolsFollowLinksInTheProject) {
  HomeWithDataFolder h;
  namespace fs = std::filesystem;
  fs::create_directories(h.root + "/.ssh");
  testing::write_file(fs::path(h.root) / ".ssh" / "config", "c");
  fs::create_directories(h.root + "/.config/autostart");
  fs::create_directory_symlink(h.root + "/.ssh", h.root + "/proj/keys");
  fs::create_symlink(h.root + "/proj/keys", h.root + "/proj/keys2");
  fs::create_symlink(h.root + "/.config/autostart/new.desktop", h.root + "/proj/later");
  fs::create_symlink(h.root + "/.config/systemd/user/new.service", h.root + "/proj/unit");
  fs::create_directories(h.root + "/proj/deep");
  fs::create_directory_symlink(h.root + "/.ssh", h.root + "/proj/deep/inner");
  const std::string proj = h.root + "/proj";
  const Expect cases[] = {
      // Through a link past the pattern's first folder.
      {"Glob", R"({"pattern":"*/config"})", "files", A::Secret},
      {"Glob", R"({"pattern":"deep/*/config"})", "files", A::Secret},
      {"Glob", R"({"pattern":"*/*/config"})", "files", A::Secret},
      {"Glob", R"({"pattern":"*/conf?g","path":")" + proj + R"("})", "files", A::Secret},
      {"Grep", R"({"pattern":"x","glob":"*/config"})", "files", A::Secret},
      {"Grep", R"({"pattern":"x","glob":"deep/*/con*"})", "files", A::Secret},
      {"Read", R"({"file_path":")" + proj + R"(/keys/config"})", "files", A::Secret},
      {"Read", R"({"file_path":")" + proj + R"(/keys2"})", "files", A::Secret},
      {"Grep", R"({"pattern":"x","path":"keys"})", "files", A::Secret},
      {"Grep", R"({"pattern":"x","glob":"keys/*"})", "files", A::Secret},
      {"Glob", R"({"pattern":"keys/*"})", "files", A::Secret},
      {"Glob", R"({"pattern":"{src,keys2}/*"})", "files", A::Secret},
      {"Glob", R"({"pattern":"*","path":")" + proj + R"(/keys"})", "files", A::Secret},
      // A link to a file not made yet, in a folder that exists or not.
      {"Write", R"({"file_path":")" + proj + R"(/later"})", "persistence", A::Write},
      {"Write", R"({"file_path":")" + proj + R"(/unit"})", "persistence", A::Write},
      {"Bash", bash_input("echo x > later"), "persistence", A::Write},
      // The other side.
      {"Glob", R"({"pattern":"src/*"})", "files", A::Read},
      {"Read", R"({"file_path":")" + proj + R"(/src/main.rs"})", "files", A::Read},
      {"Write", R"({"file_path":")" + proj + R"(/src/main.rs"})", "project-files", A::Write},
  };
  for (const Expect& e : cases) check(e, h.context);
}

// A tool acts on its own path member whatever else its input holds: every
// path member is judged, the strictest winning; the scope stays the first.
TEST(ClaudeCode, EveryPathMemberOfAFileToolCounts) {
  testing::TempDir data;
  EnvGuard korva_home("KORVA_HOME", (data / "Data").string());
  const ScopeContext context = project_context();
  const Expect cases[] = {
      {"NotebookEdit", R"({"file_path":"/work/proj/a.ipynb","notebook_path":"/home/ann/.bashrc"})", "persistence",
       A::Write, "/work/proj/a.ipynb"},
      {"Write", R"({"file_path":"/work/proj/a.txt","path":"/home/ann/.ssh/rc"})", "files", A::Secret},
      {"Edit", R"({"file_path":"/work/proj/a.txt","filePath":"/work/proj/.claude/settings.json"})", "korva-config",
       A::Secret},
      {"Write", R"({"file_path":"/work/proj/a.txt","notebook_path":"/tmp/b.ipynb"})", "files", A::Write},
      {"NotebookEdit", R"({"notebook_path":"/work/proj/a.ipynb","path":"/work/proj/b.ipynb"})", "project-files",
       A::Write},
  };
  for (const Expect& e : cases) check(e, context);
}

// Names the file system cannot take cannot be looked up: what they reach is
// unknown.
TEST(ClaudeCode, FileToolPathsThatCannotBeLookedUp) {
  testing::TempDir data;
  EnvGuard korva_home("KORVA_HOME", (data / "Data").string());
  const ScopeContext context = project_context();
  const std::string long_path = "/work/proj/" + std::string(PATH_MAX, 'a');
  const Expect cases[] = {
      {"Read", R"({"file_path":"/work/proj/a\u0000/../../../home/ann/.bashrc"})", "korva-config", A::Secret},
      {"Write", R"({"file_path":"/work/proj/notes\u0000.txt"})", "korva-config", A::Secret},
      {"Read", R"({"file_path":")" + long_path + R"("})", "korva-config", A::Secret},
      {"Glob", R"({"pattern":")" + long_path + R"(/*"})", "korva-config", A::Secret},
      {"Glob", R"({"pattern":"src/\u0000/../../../home/ann/.ssh/*"})", "korva-config", A::Secret},
      {"Grep", R"({"pattern":"x","glob":")" + long_path + R"("})", "korva-config", A::Secret},
      {"Write", R"({"file_path":")" + long_path + R"(","content":"x"})", "korva-config", A::Secret},
      {"Glob", R"({"pattern":"src/)" + std::string(PATH_MAX, 'b') + R"(/*.rs"})", "korva-config", A::Secret},
      {"Grep", R"({"pattern":"x","glob":")" + std::string(PATH_MAX, '{') + R"("})", "korva-config", A::Secret},
      {"mcp__filesystem__read_file", R"({"path":")" + long_path + R"("})", "korva-config", A::Secret},
      // Just within the limit, a path is placed as any other.
      {"Read", R"({"file_path":"/work/proj/)" + std::string(PATH_MAX - 12, 'c') + R"("})", "files", A::Read},
  };
  for (const Expect& e : cases) check(e, context);
}

}  // namespace
}  // namespace korva
