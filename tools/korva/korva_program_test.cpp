// The korva program that agents start for every tool call: what it loads
// and how it hands the other commands to korva-commands beside it.

#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/temp_dir.hpp"
#include "tools/korva/tool_test_run.hpp"

namespace korva {
namespace {

using korva::testing::ProgramRun;
using korva::testing::run_program;
using korva::testing::TempDir;

// The shared libraries the dynamic loader would map for the program, as
// ldd lists them (the loader lists them and stops before the program runs).
std::string loaded_libraries(const std::string& program) {
  const ProgramRun run = run_program(program, {}, {{"LD_TRACE_LOADED_OBJECTS", "1"}});
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

// Whether the program's ELF headers ask for a dynamic loader (a PT_INTERP
// entry); none when the file is not a 64-bit ELF program.
std::optional<bool> names_a_loader(const std::string& program) {
  std::ifstream in(program, std::ios::binary);
  Elf64_Ehdr head{};
  if (!in.read(reinterpret_cast<char*>(&head), sizeof head)) return std::nullopt;
  if (std::string_view(reinterpret_cast<const char*>(head.e_ident), 4) != ELFMAG ||
      head.e_ident[EI_CLASS] != ELFCLASS64 || head.e_phentsize != sizeof(Elf64_Phdr)) {
    return std::nullopt;
  }
  for (int i = 0; i < head.e_phnum; ++i) {
    Elf64_Phdr entry{};
    in.seekg(static_cast<std::streamoff>(head.e_phoff + static_cast<std::uint64_t>(i) * sizeof entry));
    if (!in.read(reinterpret_cast<char*>(&entry), sizeof entry)) return std::nullopt;
    if (entry.p_type == PT_INTERP) return true;
  }
  return false;
}

// Libraries the hook bridge and the MCP guard have no use for, each costing
// its loading, relocation and start-up code on every tool call.
constexpr std::string_view kHeavyLibraries[] = {"libicu", "libssl", "libcrypto", "libsqlite3", "libsodium",
                                                "libyaml", "libpcre2", "libidn2", "libpsl", "libqrcodegen"};

TEST(KorvaProgram, LoadsNoLibraryTheBridgeDoesNotUse) {
  const std::optional<bool> loader = names_a_loader(KORVA_TOOL);
  ASSERT_TRUE(loader.has_value()) << KORVA_TOOL << " is not a 64-bit ELF program";
  // A static program (every build but the sanitizers') asks for no loader,
  // so no library is ever mapped for it. The loader's listing applies only
  // to a program that names one: given to a static korva, the variable that
  // asks for it would reach korva-commands, which korva starts when given
  // no hook command.
  if (*loader) {
    const std::string small = loaded_libraries(KORVA_TOOL);
    ASSERT_NE(small.find("libc.so"), std::string::npos) << small;
    for (const std::string_view name : kHeavyLibraries) {
      EXPECT_EQ(small.find(name), std::string::npos) << name << " is loaded by korva:\n" << small;
    }
  }
  // The same listing of the program that runs the other commands does show
  // them, so the check above can see a library when it is there.
  const std::string full = loaded_libraries(KORVA_COMMANDS_TOOL);
  for (const std::string_view name : {"libsqlite3", "libcrypto", "libsodium"}) {
    EXPECT_NE(full.find(name), std::string::npos) << name << " missing from:\n" << full;
  }
}

TEST(KorvaProgram, HandsOtherCommandsOnWithTheirArgumentsAndExitCode) {
  TempDir data;
  // Help goes to standard output with 0, a wrong command line to standard
  // error with 2: both come from korva-commands through korva.
  const ProgramRun help = run_program(KORVA_TOOL, {"--help"}, {{"KORVA_HOME", data.path().string()}});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_NE(help.out.find("korva protect-all"), std::string::npos) << help.out;
  const ProgramRun wrong = run_program(KORVA_TOOL, {"recover", "extra"}, {{"KORVA_HOME", data.path().string()}});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_NE(wrong.err.find("usage: korva recover"), std::string::npos) << wrong.err;
}

TEST(KorvaProgram, WithoutKorvaCommandsBesideItOtherCommandsFailAndHookStillRuns) {
  TempDir folder;
  const std::filesystem::path lone = folder / "korva";
  std::filesystem::copy_file(KORVA_TOOL, lone);
  std::filesystem::permissions(lone, std::filesystem::perms::owner_all);
  // Only the folder the program lies in counts: a korva-commands found on
  // PATH is never started in its place.
  const std::string built = std::filesystem::path(KORVA_COMMANDS_TOOL).parent_path().string();
  const ProgramRun scan = run_program(lone.string(), {"scan"}, {{"HOME", folder.path().string()}, {"PATH", built}});
  EXPECT_EQ(scan.status, 1);
  EXPECT_EQ(scan.out, "");
  EXPECT_NE(scan.err.find("cannot start " + (std::filesystem::canonical(folder.path()) / "korva-commands").string()),
            std::string::npos)
      << scan.err;
  // The hook needs nothing beside the program; it blocks here only because
  // this folder holds no token.
  const ProgramRun hook = run_program(lone.string(), {"hook", "pre", "--home", folder.path().string()}, {},
                                      R"({"hook_event_name":"PreToolUse","tool_name":"Read","tool_input":{}})");
  EXPECT_EQ(hook.status, 2);
  EXPECT_NE(hook.err.find("no agent token"), std::string::npos) << hook.err;
}

}  // namespace
}  // namespace korva
