#pragma once
// The largest inputs an agent can send that are hardest to read: a shell
// command of about 1 MB made of one awkward shape (and one of 4 MB, near the
// body limit), patterns that match through the whole file system, and
// substitutions nested 10,000 deep. Shared by the shell reading and the hook round-trip
// benchmarks so both measure the same text.

#include <cstddef>
#include <string>
#include <vector>

namespace korva::bench {

struct HostileCommand {
  std::string name;
  std::string command;
};

inline std::string repeated_to(std::string head, const std::string& unit, std::size_t size) {
  while (head.size() < size) head += unit;
  return head;
}

inline const std::vector<HostileCommand>& hostile_commands() {
  constexpr std::size_t kMegabyte = 1u << 20;
  static const std::vector<HostileCommand> commands = [] {
    std::vector<HostileCommand> out;
    out.push_back({"escapes", repeated_to("echo ", "\\a\\ \\'\\\"", kMegabyte)});
    // The largest body the service takes holds a command of about 4 MB.
    out.push_back({"escapes_4mb", repeated_to("echo ", "\\a\\ \\'\\\"", 4 * kMegabyte)});
    // Patterns whose matches fan out through the whole file system.
    out.push_back({"glob_bomb", "cat /*/*/*/*/*/*/*/*/*/*/*/* /*/*/*/*/*/*/*/*/*/*/*/*/* ~/*/*/*/*/*/*/*/*/*/* "
                                "/*/.*/*/.*/*/.*/*/.*/* /???*/??*/*/*/*/*/*/*"});
    out.push_back({"glob_bomb_many", repeated_to("ls", " /*/*/*/*/*/*", 64 * 1024)});
    out.push_back({"backslashes", repeated_to("echo ", "\\\\", kMegabyte)});
    out.push_back({"quotes", repeated_to("echo ", "\"a\"'b'\"", kMegabyte) + "\""});
    out.push_back({"pipes", repeated_to("cat a.txt", " | cat", kMegabyte)});
    out.push_back({"heredoc_lines", repeated_to("cat > notes.txt <<'EOF'\n", "one line of the document\n", kMegabyte) +
                                        "EOF\n"});
    std::string nested;
    for (int i = 0; i < 10000; ++i) nested += "$(echo ";
    nested += "x";
    nested += std::string(10000, ')');
    out.push_back({"nested_substitutions", "echo " + nested});
    // The same depth in the fewest bytes, well under any length cap.
    std::string tight = "echo ";
    for (int i = 0; i < 10000; ++i) tight += "$(";
    tight += std::string(10000, ')');
    out.push_back({"nested_substitutions_tight", tight});
    std::string backticks = "echo ";
    for (int i = 0; i < 10000; ++i) backticks += "$(echo `";
    backticks += "x";
    for (int i = 0; i < 10000; ++i) backticks += "`)";
    out.push_back({"nested_mixed", backticks});
    return out;
  }();
  return commands;
}

}  // namespace korva::bench
