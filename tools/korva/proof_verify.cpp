// korva proof verify [--key KEY] FILE: checks a saved day, week or month
// record offline, with the reading and checks the service's own check of
// its proof folder uses. One line per finding; exit 0 only when the record
// checks, 1 when it does not, 2 for a bad command line.

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/files.hpp"
#include "core/foundation/owner_key.hpp"
#include "core/platform/data_dir.hpp"
#include "core/proof/calendar.hpp"
#include "core/proof/proof_chain.hpp"
#include "core/proof/proof_read.hpp"
#include "tools/korva/commands.hpp"
#include "tools/korva/tool_output.hpp"

namespace korva {
namespace {

constexpr std::string_view kUsage = "usage: korva proof verify [--key KEY] FILE\n";

constexpr std::string_view kHelp =
    "usage: korva proof verify [--key KEY] FILE\n"
    "\n"
    "Checks a saved Korva proof record (a day, week or month) on this computer, without the service.\n"
    "FILE is the record as Korva stores it, or as saved from a report: {\"payload\", \"sig\", \"pubkey\"}.\n"
    "\n"
    "What is checked:\n"
    "  - the signature, and that the signer is the owner key: the key in owner.pub of the data folder\n"
    "    (KORVA_HOME), or the key given with --key: the 64 hex characters a report prints as its signer\n"
    "    key, or a file that holds them (the same form as owner.pub);\n"
    "  - the record itself: its kind, period, times, totals and the printed limit, and its fingerprint\n"
    "    (the SHA-256 of what was signed);\n"
    "  - its link to the record of the same kind before it, when that record's file lies beside it\n"
    "    (a missing earlier record is a note, not a failure);\n"
    "  - for a week or month, the day records it was made from that lie beside it.\n"
    "\n"
    "Prints one line per finding. Exit status 0 when the record checks, 1 when it does not.\n";

struct Findings {
  std::vector<std::string> lines;
  bool failed = false;

  void good(std::string line) { lines.push_back("ok: " + std::move(line)); }
  void note(std::string line) { lines.push_back("note: " + std::move(line)); }
  void problem(std::string line) {
    lines.push_back("problem: " + std::move(line));
    failed = true;
  }
};

// Why a record does not hold, in words.
std::string check_words(const ProofCheckError& error) {
  switch (error.kind()) {
    case ProofCheckError::Kind::BadSignature:
      return "the signature does not match what was signed: the record was changed after signing";
    case ProofCheckError::Kind::NotAProof: return "it is not a Korva proof record";
    case ProofCheckError::Kind::Malformed: return "the record is damaged: its " + error.what() + " cannot be read";
    case ProofCheckError::Kind::OtherSigner:
      return "it was signed by another key than the one it was checked against";
    case ProofCheckError::Kind::LogMismatch: break;
  }
  return error.text();
}

std::optional<std::string> read_key_file(const std::filesystem::path& file) {
  auto text = read_file_text(file);
  if (!text) return std::nullopt;
  std::string_view key = *text;
  while (!key.empty() && (key.front() == ' ' || key.front() == '\t' || key.front() == '\n' || key.front() == '\r')) {
    key.remove_prefix(1);
  }
  while (!key.empty() && (key.back() == ' ' || key.back() == '\t' || key.back() == '\n' || key.back() == '\r')) {
    key.remove_suffix(1);
  }
  return std::string(key);
}

// The records of the folder that hold under the key, by kind, in label order.
std::map<std::string_view, std::vector<LabelledRecord>> records_beside(const std::filesystem::path& folder,
                                                                       const std::string& key) {
  std::map<std::string_view, std::vector<LabelledRecord>> out;
  for (const ProofFileName& entry : list_proof_files(folder)) {
    const auto doc = read_proof_file(folder, entry.kind, entry.label);
    if (!doc) continue;
    auto record = read_proof_record(*doc, key);
    if (!record || record->label != entry.label) continue;
    out[entry.kind].push_back(LabelledRecord{entry.label, std::move(*record)});
  }
  return out;
}

// A public key as a report prints it: 64 hex characters, either case.
bool is_key_text(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string lower_hex(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int verify(const std::filesystem::path& file, const std::optional<std::string>& key_arg) {
  Findings found;
  // A file that is not there is named as missing, before any key is looked
  // for, rather than called unreadable.
  std::error_code exists_ec;
  if (!std::filesystem::exists(file, exists_ec) && !exists_ec) return print_failure(file.string() + " does not exist");
  if (key_arg && !is_key_text(*key_arg) && !std::filesystem::exists(*key_arg, exists_ec) && !exists_ec) {
    return print_failure("the key file " + *key_arg + " does not exist");
  }
  std::optional<std::string> key;
  std::string key_name;
  if (key_arg && is_key_text(*key_arg)) {
    // The key as a report prints it, given on the command line.
    key = lower_hex(*key_arg);
    key_name = "the key given";
  } else if (key_arg) {
    const std::filesystem::path key_file(*key_arg);
    key = read_key_file(key_file);
    key_name = key_file.string();
    if (!key || key->empty()) {
      return print_failure("cannot read a key from " + key_file.string() +
                           "; give the 64 hex characters of the signer key, or a file that holds them");
    }
  } else {
    const std::filesystem::path dir = data_dir();
    key = read_owner_pub(dir);
    key_name = (dir / kOwnerPubFile).string();
    if (!key || key->empty()) {
      return print_failure("there is no owner key at " + key_name +
                           "; give the signer key the report prints with --key KEY");
    }
  }

  const std::optional<SignedDoc> doc = read_proof_doc(file);
  if (!doc) {
    return print_failure(file.string() +
                         " cannot be read as a saved record (a JSON object with payload, sig and pubkey)");
  }
  auto record = read_proof_record(*doc, *key);
  if (!record) {
    found.problem(check_words(record.error()));
  } else {
    const std::string word(proof_kind_short(record->kind));
    found.good("signed by " + (key_arg && is_key_text(*key_arg) ? key_name : "the owner key in " + key_name) +
               ", and the signature matches");
    found.good(word + " " + record->label + ": the record reads whole; its fingerprint (SHA-256) is " +
               record->sha256);
    const std::filesystem::path folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
    if (const auto named = parse_proof_file_name(file.filename().string());
        named && (named->kind != record->kind || named->label != record->label)) {
      found.problem("the file name says " + std::string(proof_kind_short(named->kind)) + " " + named->label +
                    " but the record is " + word + " " + record->label);
    }

    // The records beside it, as the service's check of its folder reads
    // them; the one checked here takes its place among them.
    auto beside = records_beside(folder, *key);
    std::vector<LabelledRecord>& same = beside[record->kind];
    std::erase_if(same, [&](const LabelledRecord& r) { return r.label >= record->label; });
    const LabelledRecord self{record->label, *record};
    const std::string member(proof_link_member(record->kind));
    if (same.empty()) {
      found.note("no earlier " + word + " record lies beside it, so its link (" + member + ") was not checked");
    } else {
      std::vector<std::string> problems;
      check_proof_links({same.back(), self}, record->kind, problems);
      if (problems.empty()) {
        found.good("it follows " + word + " " + same.back().label + " (" + member + ")");
      } else {
        for (std::string& p : problems) found.problem(std::move(p));
      }
    }
    if (record->kind != kProofKindDay) {
      std::map<std::string, std::string, std::less<>> day_hashes;
      for (const LabelledRecord& day : beside[kProofKindDay]) day_hashes.emplace(day.label, day.record.sha256);
      std::vector<std::string> problems;
      check_days_inside({self}, word, day_hashes, problems);
      for (std::string& p : problems) found.problem(std::move(p));
    }
  }
  for (const std::string& line : found.lines) print_line(line);
  print_line(found.failed ? "The record does not check." : "The record checks.");
  return found.failed ? 1 : 0;
}

}  // namespace

int proof_command(std::span<const std::string_view> args) {
  if (args.empty() || args[0] != "verify") {
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
      std::fputs(kHelp.data(), stdout);
      return 0;
    }
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  std::optional<std::string> key_file;
  std::optional<std::filesystem::path> file;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp.data(), stdout);
      return 0;
    }
    if (arg == "--key" && i + 1 < args.size() && !key_file) {
      key_file = std::string(args[++i]);
    } else if (!arg.starts_with("--") && !file && !arg.empty()) {
      file = std::filesystem::path(std::string(arg));
    } else {
      std::fputs(kUsage.data(), stderr);
      return 2;
    }
  }
  if (!file) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  return verify(*file, key_file);
}

}  // namespace korva
