#include "core/engine/value_origins.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "core/action/domain.hpp"
#include "core/action/url_host.hpp"
#include "core/engine/provenance.hpp"

namespace korva {
namespace {

// A domain stands for a web address or a destination: its
// registrable part is what an agent read and what it now sends to, so the
// same site reached through different hosts meets one lineage record.
std::string site_of(std::string host) {
  auto domain = registrable_domain(host);
  return domain ? std::move(*domain) : std::move(host);
}

// Adds the value unless the list holds it already. `seen` mirrors the list,
// so a call that carries tens of thousands of values is not compared with
// every earlier one in turn, which held the deciding thread for seconds.
void add_once(std::vector<FoundValue>& list, std::set<FoundValue>& seen, FoundValue value) {
  if (seen.insert(value).second) list.push_back(std::move(value));
}

// The values whose origin matters, in the classifier's order, each once. A
// web address is looked up by its site, never by the whole address: what
// was read names the site, and the path of a link is free for anyone to
// vary. A domain that is only the domain of an e-mail address in the same
// call is left to the address itself.
std::vector<FoundValue> values_to_look_up(std::span<const FoundValue> found, ActionKind action,
                                          const std::optional<std::string>& destination) {
  std::vector<FoundValue> list;
  std::set<FoundValue> seen;
  for (const FoundValue& value : found) {
    if (value.kind != ValueKind::Url) {
      add_once(list, seen, value);
      continue;
    }
    if (auto host = url_host(value.value)) add_once(list, seen, {ValueKind::Domain, site_of(std::move(*host))});
  }
  // An empty destination names no place: looked up, it would only hold the
  // call back on a value of nothing.
  if (carries_money_or_data(action) && destination && !destination->empty()) {
    add_once(list, seen, {ValueKind::Domain, site_of(*destination)});
  }

  std::set<std::string, std::less<>> email_domains;
  std::span<const FoundValue> rest(list);
  while (auto domain = next_email_domain(rest)) email_domains.emplace(*domain);
  std::erase_if(list, [&](const FoundValue& v) { return !keep_unless_known_domain(email_domains, v); });
  return list;
}

// The origin told by a value's lineage rows, oldest first. What the person
// said, the rules, a mandate and an earlier answer are asked first, so a
// value the person typed stays theirs even when a web page also showed it.
// A label this build does not know is treated as private material: it can
// only have come from a read, and a read must not make a value trusted.
struct RowsOrigin {
  Origin origin;
  std::optional<std::int64_t> receipt;
};

RowsOrigin origin_from_rows(const std::vector<LineageRow>& rows) {
  if (rows.empty()) return {Origin::unknown(), std::nullopt};
  const auto with_label = [&](LineageLabel label) {
    const std::string_view name = lineage_label_name(label);
    return std::find_if(rows.begin(), rows.end(), [&](const LineageRow& row) { return row.label == name; });
  };
  RowsOrigin out{Origin::sensitive(rows.front().source), rows.front().receipt};
  constexpr std::array kOrder = {LineageLabel::User,   LineageLabel::Rule,      LineageLabel::Mandate,
                                 LineageLabel::Answer, LineageLabel::Untrusted, LineageLabel::Sensitive};
  for (LineageLabel label : kOrder) {
    const auto row = with_label(label);
    if (row == rows.end()) continue;
    switch (label) {
      case LineageLabel::User: out.origin = Origin::user(); break;
      case LineageLabel::Rule: out.origin = Origin::rule(); break;
      case LineageLabel::Mandate: out.origin = Origin::mandate(); break;
      case LineageLabel::Answer: out.origin = Origin::answer(); break;
      case LineageLabel::Untrusted: out.origin = Origin::untrusted(row->source); break;
      case LineageLabel::Sensitive: out.origin = Origin::sensitive(row->source); break;
    }
    break;
  }
  return out;
}

void add_param(ValueOrigins& out, std::string name, std::string value, const Origin& origin,
               std::optional<std::int64_t> receipt) {
  out.provenance.push_back(provenance_record(value, origin, receipt));
  out.labels.emplace(value, provenance_sentence(origin, receipt));
  out.params.push_back(Param{std::move(name), std::move(value), true, origin});
}

}  // namespace

ValueOrigins value_origins(LineageStore& lineage, std::span<const FoundValue> values, ActionKind action,
                           const std::optional<std::string>& destination, const Json& tool_input,
                           std::string_view carried_text, bool values_cut) {
  ValueOrigins out;
  std::vector<FoundValue> traced = values_to_look_up(values, action, destination);
  const std::size_t untraced = traced.size() > kMaxTracedValues ? traced.size() - kMaxTracedValues : 0;
  traced.resize(traced.size() - untraced);
  if (!traced.empty()) {
    // One read transaction for all the lookups, rather than a lock taken
    // and given back for each value. It only reads, so it is never
    // committed; closing it ends it. Without values there is nothing to
    // read, and no transaction to open.
    auto reading = SqliteTransaction::begin(lineage.db());
    for (FoundValue& value : traced) {
      auto rows = lineage_rows_for_value(lineage, value);
      // A lookup that fails knows nothing of the value, which is what unknown
      // says; it never makes the value trusted.
      const RowsOrigin found = rows ? origin_from_rows(*rows) : RowsOrigin{Origin::unknown(), std::nullopt};
      add_param(out, std::string(value_kind_name(value.kind)), std::move(value.value), found.origin, found.receipt);
    }
  }
  // The values past the bound, or in text past what was searched, are not
  // traced, and their origin is not known: they stand as one value that no grant or saved answer lists and
  // that the origin lock holds, so a call cannot hide a value behind
  // thousands of others.
  if (values_cut) {
    add_param(out, "values", "more values not traced", Origin::unknown(), std::nullopt);
  } else if (untraced > 0) {
    add_param(out, "values", std::to_string(untraced) + " more values not traced", Origin::unknown(), std::nullopt);
  }

  // Content copied out of private material, about to leave. A value the
  // person, the rules or an answer vouched for means the person is in the
  // loop on this send, so the wording is not second-guessed then.
  if (action != ActionKind::Send && action != ActionKind::Share) return out;
  if (std::any_of(out.params.begin(), out.params.end(), [](const Param& p) { return p.origin.is_trusted(); })) {
    return out;
  }
  // Text that was too long to search for values is too long to compare as
  // well; it is not written out again to find that.
  if (values_cut) {
    add_param(out, "content", "content too long to check for copies", Origin::unknown(), std::nullopt);
    return out;
  }
  // Written only as far as the bound: a longer input is refused below
  // whatever the rest of it says.
  std::string text = json_compact_start(tool_input, kMaxCopyCheckedBytes + 1);
  if (!carried_text.empty()) {
    text.push_back('\n');
    text.append(carried_text);
  }
  if (text.size() < kCopiedTextMinBytes) return out;
  // Content longer than the bound is not compared with what was read. What
  // it may copy is then not known, so it is held like a value of unknown
  // origin.
  if (text.size() > kMaxCopyCheckedBytes) {
    add_param(out, "content", "content too long to check for copies", Origin::unknown(), std::nullopt);
    return out;
  }
  auto sources = lineage_copied_sources(lineage, text);
  if (!sources || sources->empty()) return out;
  const std::string& source = sources->front();
  add_param(out, "content", "content copied from " + source, Origin::sensitive(source), std::nullopt);
  return out;
}

std::vector<std::string> value_labels(const ValueOrigins& origins, std::span<const std::string> values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const std::string& value : values) {
    auto it = origins.labels.find(value);
    out.push_back(it == origins.labels.end() ? std::string() : it->second);
  }
  return out;
}

}  // namespace korva
