#include "core/action/shell/verbs.hpp"

#include <string>
#include <unordered_map>

#include "core/action/lower_case.hpp"
#include "core/config/embedded.hpp"
#include "core/foundation/fatal.hpp"

namespace korva {
namespace {

constexpr std::string_view kTablePath = "config/shell-verbs.json";

ReadResult<std::vector<std::string>> read_strings(const Json& v) {
  return read_list<std::string>(v, read_string);
}

ReadResult<std::vector<std::vector<std::string>>> read_patterns(const Json& v) {
  return read_list<std::vector<std::string>>(v, read_strings);
}

ReadResult<Verb> read_verb(const Json& v) {
  Verb verb;
  if (auto err = read_record(v, "struct Verb",
                             {required("cmd", verb.cmd, read_strings), required("when", verb.when, read_patterns),
                              required("action", verb.action, read_string),
                              defaulted("irreversible", verb.irreversible, read_bool),
                              defaulted("targets", verb.targets, read_string)})) {
    return std::unexpected(std::move(*err));
  }
  return verb;
}

ReadResult<Launcher> read_launcher(const Json& v) {
  Launcher l;
  if (auto err = read_record(v, "struct Launcher",
                             {required("cmd", l.cmd, read_strings), required("sub", l.sub, read_strings),
                              defaulted("value_opts", l.value_opts, read_strings),
                              defaulted("file_arg", l.file_arg, read_bool)})) {
    return std::unexpected(std::move(*err));
  }
  return l;
}

ReadResult<Build> read_build(const Json& v) {
  Build b;
  if (auto err = read_record(v, "struct Build",
                             {required("cmd", b.cmd, read_strings), defaulted("sub", b.sub, read_strings),
                              defaulted("arg_any", b.arg_any, read_strings),
                              defaulted("file_opts", b.file_opts, read_strings),
                              defaulted("dir_opts", b.dir_opts, read_strings), required("files", b.files, read_strings),
                              defaulted("hint", b.hint, read_strings), required("label", b.label, read_string)})) {
    return std::unexpected(std::move(*err));
  }
  return b;
}

ReadResult<RunsFiles> read_runs_files(const Json& v) {
  RunsFiles r;
  if (auto err = read_record(
          v, "struct RunsFiles",
          {defaulted("launchers", r.launchers,
                     [](const Json& x) { return read_list<Launcher>(x, read_launcher); }),
           required("interpreters", r.interpreters, read_strings),
           required("builds", r.builds, [](const Json& x) { return read_list<Build>(x, read_build); })})) {
    return std::unexpected(std::move(*err));
  }
  return r;
}

ReadResult<OptionRule> read_option_rule(const Json& v) {
  OptionRule r;
  if (auto err = read_record(v, "struct OptionRule",
                             {required("cmd", r.cmd, read_strings), defaulted("sub", r.sub, read_strings),
                              required("opts", r.opts, read_strings), defaulted("values", r.values, read_strings)})) {
    return std::unexpected(std::move(*err));
  }
  for (const std::string& o : r.opts) {
    if (o.size() == 2 && o[0] == '-' && o[1] != '-') r.value_letters.push_back(o[1]);
  }
  return r;
}

ReadResult<std::vector<OptionRule>> read_option_rules(const Json& v) {
  return read_list<OptionRule>(v, read_option_rule);
}

ReadResult<OptionTables> read_options(const Json& v) {
  OptionTables t;
  if (auto err = read_record(v, "struct Options",
                             {required("runs_program", t.runs_program, read_option_rules),
                              required("sends", t.sends, read_option_rules),
                              required("writes", t.writes, read_option_rules),
                              required("program_variables", t.program_variables, read_strings)})) {
    return std::unexpected(std::move(*err));
  }
  // Variable names are compared without regard to case.
  for (std::string& name : t.program_variables) {
    for (char& c : name) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return t;
}

std::string_view embedded_table() {
  auto text = embedded_file(kTablePath);
  if (!text) fatal(std::string(kTablePath) + " is valid: the table is not embedded");
  return *text;
}

}  // namespace

ReadResult<std::vector<Verb>> read_verbs_table(std::string_view text) {
  return read_from_text<std::vector<Verb>>(text, [](const Json& v) -> ReadResult<std::vector<Verb>> {
    std::vector<Verb> verbs;
    if (auto err = read_record(
            v, "struct Table",
            {required("verbs", verbs, [](const Json& x) { return read_list<Verb>(x, read_verb); })})) {
      return std::unexpected(std::move(*err));
    }
    return verbs;
  });
}

ReadResult<RunsFiles> read_runs_files_table(std::string_view text) {
  return read_from_text<RunsFiles>(text, [](const Json& v) -> ReadResult<RunsFiles> {
    RunsFiles r;
    if (auto err = read_record(v, "struct RunsFilesDoc", {required("runs_files", r, read_runs_files)})) {
      return std::unexpected(std::move(*err));
    }
    return r;
  });
}

ReadResult<OptionTables> read_option_tables(std::string_view text) {
  return read_from_text<OptionTables>(text, [](const Json& v) -> ReadResult<OptionTables> {
    OptionTables t;
    if (auto err = read_record(v, "struct OptionsDoc", {required("options", t, read_options)})) {
      return std::unexpected(std::move(*err));
    }
    return t;
  });
}

std::span<const Verb> verbs_table() {
  static const std::vector<Verb> table = [] {
    auto r = read_verbs_table(embedded_table());
    if (!r) fatal(std::string(kTablePath) + " is valid: " + r.error().text());
    return std::move(*r);
  }();
  return table;
}

const RunsFiles& runs_files_table() {
  static const RunsFiles table = [] {
    auto r = read_runs_files_table(embedded_table());
    if (!r) fatal(std::string(kTablePath) + " is valid: " + r.error().text());
    return std::move(*r);
  }();
  return table;
}

const OptionTables& option_tables() {
  static const OptionTables table = [] {
    auto r = read_option_tables(embedded_table());
    if (!r) fatal(std::string(kTablePath) + " is valid: " + r.error().text());
    return std::move(*r);
  }();
  return table;
}

const CommandOptionRules& option_rules(std::string_view command) {
  // Keys view the names inside the table, which lives as long as the
  // program.
  static const std::unordered_map<std::string_view, CommandOptionRules> index = [] {
    std::unordered_map<std::string_view, CommandOptionRules> out;
    const OptionTables& t = option_tables();
    const auto add = [&out](const std::vector<OptionRule>& list, std::vector<const OptionRule*> CommandOptionRules::*member) {
      for (const OptionRule& rule : list) {
        for (const std::string& name : rule.cmd) {
          std::vector<const OptionRule*>& rules = out[name].*member;
          if (rules.empty() || rules.back() != &rule) rules.push_back(&rule);
        }
      }
    };
    add(t.runs_program, &CommandOptionRules::runs_program);
    add(t.sends, &CommandOptionRules::sends);
    add(t.writes, &CommandOptionRules::writes);
    return out;
  }();
  static const CommandOptionRules none;
  const auto found = index.find(command);
  return found == index.end() ? none : found->second;
}

std::span<const std::string> task_file_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const Build& b : runs_files_table().builds) {
      for (const std::string& f : b.files) out.push_back(lower_case(f));
    }
    return out;
  }();
  return names;
}

bool is_build_task_file(std::string_view key) {
  if (key.find("/.git/hooks/") != std::string_view::npos || key.find("/.husky/") != std::string_view::npos) {
    return true;
  }
  for (const std::string& name : task_file_names()) {
    if (key == name) return true;
    if (key.size() > name.size() && key.ends_with(name) && key[key.size() - name.size() - 1] == '/') return true;
  }
  return false;
}

}  // namespace korva
