// Commands that run, stop, signal or disable this system's own programs,
// which only the person may do.

#include "core/action/char_set.hpp"
#include "core/action/shell/classifier_parts.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include <unordered_set>

#include <unistd.h>

#include "core/foundation/lower_case.hpp"
#include "core/action/shell/verbs.hpp"
#include "core/action/text_scan.hpp"

namespace korva {

using namespace shell_parts;

namespace {

using text::contains;

// ---- This system's own controls ---------------------------------------------

// The names this system's programs run under, and the command lines the
// service runs with, as a process search sees them.
constexpr std::string_view kOwnProcessNames[] = {"korvad", "korva-app", "korva", "korvad supervise", "korvad run"};

// Whether the text holds the lower-case name in any letter case. Only the
// places where the name's first letter stands are compared.
bool holds_ascii_lower(std::string_view text, std::string_view name) {
  if (name.empty()) return true;
  for (std::size_t i = 0; i + name.size() <= text.size(); ++i) {
    if (ascii_lower(text[i]) != name[0]) continue;
    std::size_t k = 1;
    while (k < name.size() && ascii_lower(text[i + k]) == name[k]) ++k;
    if (k == name.size()) return true;
  }
  return false;
}

bool mentions_own_name(std::string_view word) { return holds_ascii_lower(word, "korva"); }

// Whether the word holds "korva" or "halvion" in any letter case. Both
// have a 'v' fourth, a letter few words hold, so only the places of the
// word's v's are looked at.
bool holds_own_stem(std::string_view word) {
  for (const char v : {'v', 'V'}) {
    for (std::size_t at = word.find(v, 3); at != std::string_view::npos; at = word.find(v, at + 1)) {
      const std::string_view from = word.substr(at - 3);
      if (text::starts_with_ci(from, "korva") || text::starts_with_ci(from, "halvion")) return true;
    }
  }
  return false;
}

// Whether a process pattern (pkill, pgrep, killall -r) may match one of
// this system's programs: it names them, is part of one of their names, or
// is a pattern whose matches cannot be told from its text.
bool pattern_may_match_own(std::string_view pattern) {
  const std::string p = ascii_lower(pattern);
  if (p.empty() || contains(p, "korva")) return true;
  if (has_any(p, ".*+?()[]{}|^$\\")) return true;
  for (std::string_view own : kOwnProcessNames) {
    if (contains(own, p)) return true;
  }
  return false;
}

// Whether a kill target may be one of this system's processes: the
// service's own process or the one that started it, every process (-1),
// or a process number the shell makes at run time from a command.
bool kill_target_may_be_own(std::string_view target) {
  if (target == "-1") return true;
  if (contains(target, "$(") || contains(target, "`")) return true;
  if (mentions_own_name(target)) return true;
  std::uint64_t number = 0;
  if (target.empty() || target.size() > 12 ||
      !std::all_of(target.begin(), target.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
    return false;
  }
  for (char c : target) number = number * 10 + static_cast<std::uint64_t>(c - '0');
  return number == static_cast<std::uint64_t>(::getpid()) || number == static_cast<std::uint64_t>(::getppid());
}

// Options of pkill and killall that take the next word as their value.
bool process_value_option(std::string_view w) {
  return in_list(w, {"-u", "-U", "-G", "-g", "-P", "-s", "-t", "-F", "--signal", "--euid", "--uid", "--group",
                     "--pgroup", "--parent", "--session", "--terminal", "--pidfile", "--ns", "--nslist", "-o",
                     "--older-than", "-y", "--younger-than", "-n"});
}

// systemctl verbs that only look at units.
bool systemctl_only_looks(std::string_view verb) {
  return verb.starts_with("list-") || verb.starts_with("is-") ||
         in_list(verb, {"status", "show", "cat", "help", "daemon-reload", "get-default", "show-environment"});
}

// systemctl verbs that stop every unit of the manager, this system's too.
bool systemctl_stops_all(std::string_view verb) {
  return in_list(verb, {"exit", "halt", "poweroff", "reboot", "kexec", "isolate", "emergency", "rescue",
                        "soft-reboot"});
}

// Whether a word from the command word on names the autostart entry of the
// desktop application or a unit or task that starts the service.
bool names_own_start_entry(std::span<const std::string> words, std::size_t ci) {
  for (std::size_t i = ci; i < words.size(); ++i) {
    // Most words name neither; they are not lower-cased to find that. A
    // word shorter than "korvad" names none of the programs below, and
    // one without "korva" or "halvion" in some letter case neither.
    const std::string& word = words[i];
    if (word.size() < 6 || !holds_own_stem(word)) continue;
    const std::string w = ascii_lower(words[i]);
    if (!contains(w, "korva-app") && !contains(w, "korvad") && !contains(w, "korva app") && !contains(w, "halvion")) {
      continue;
    }
    if (contains(w, "autostart") || contains(w, ".desktop") || contains(w, "systemd") || contains(w, ".service") ||
        contains(w, "launchagents") || contains(w, "currentversion\\run") || contains(w, "korva app")) {
      return true;
    }
  }
  return false;
}

}  // namespace

namespace shell_parts {

// Whether the simple command runs this system's own programs or stops,
// signals or disables them: the korva tool for anything but scanning and
// listing asks, the service and the desktop application themselves, a
// kill, pkill or killall that may reach them, a service manager told to
// stop or disable their unit, or a change to their autostart entry.
bool drives_own_controls(std::string_view name, std::span<const std::string> words, std::size_t ci,
                         std::span<const std::string> args, bool only_reads) {
  // Every program the checks below name; most commands run none of them
  // and go straight to the look for an autostart entry.
  static const std::unordered_set<std::string_view> kControlPrograms = {
      "korva",   "korvad",   "korva-app", "korva_app", "kill",         "pkill",       "killall",
      "skill",   "slay",     "killall5",  "taskkill",  "stop-process", "spps",        "pskill",
      "tskill",  "service",  "launchctl", "sc",        "net",          "stop-service", "disable-scheduledtask",
      "unregister-scheduledtask", "reg", "systemctl", "loginctl"};
  static const NameShapes kControlShapes = [] {
    NameShapes out;
    for (std::string_view program : kControlPrograms) out.add(program);
    return out;
  }();
  if (!(kControlShapes.may_hold(name) && kControlPrograms.contains(name)) && !name.starts_with("halvion-korva")) {
    return !only_reads && names_own_start_entry(words, ci);
  }
  if (name == "korva") {
    return args.empty() || !in_list(args[0], {"scan", "asks", "--help", "--version"});
  }
  if (name == "korvad" || name == "korva-app" || name == "korva_app" || name.starts_with("halvion-korva")) return true;
  if (name == "kill") {
    bool operands = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (!operands && a == "--") {
        operands = true;
      } else if (!operands && (a == "-s" || a == "-n" || a == "--signal")) {
        ++i;
      } else if (!operands && a.starts_with('-') && a != "-1") {
        continue;
      } else if (kill_target_may_be_own(a)) {
        return true;
      }
    }
    return false;
  }
  if (in_list(name, {"pkill", "killall", "skill", "slay", "killall5"})) {
    if (name == "killall5") return true;
    bool any_pattern = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (process_value_option(a)) {
        ++i;
        continue;
      }
      if (a.starts_with('-')) continue;
      any_pattern = true;
      if (pattern_may_match_own(a)) return true;
    }
    // Without a pattern the other criteria (a user, a terminal, a group)
    // choose the processes, which may be all of the person's.
    return !any_pattern;
  }
  if (in_list(name, {"taskkill", "stop-process", "spps", "pskill", "tskill", "service", "launchctl", "sc", "net",
                     "stop-service", "disable-scheduledtask", "unregister-scheduledtask", "reg"})) {
    return std::any_of(args.begin(), args.end(), [](const std::string& a) { return mentions_own_name(a); });
  }
  if (name == "systemctl") {
    std::size_t i = 0;
    while (i < args.size() && args[i].starts_with('-')) ++i;
    if (i >= args.size()) return false;
    const std::string verb = ascii_lower(args[i]);
    if (systemctl_only_looks(verb)) return false;
    if (systemctl_stops_all(verb)) return true;
    return std::any_of(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end(), [](const std::string& a) {
      return mentions_own_name(a) || has_any(a, "*?[");
    });
  }
  if (name == "loginctl") {
    return std::any_of(args.begin(), args.end(), [](const std::string& a) {
      return in_list(a, {"terminate-user", "kill-user", "terminate-session", "kill-session"});
    });
  }
  // The autostart entry of the desktop application and a unit or task
  // that starts the service: any command that does more than read them.
  return !only_reads && names_own_start_entry(words, ci);
}

}  // namespace shell_parts

}  // namespace korva
