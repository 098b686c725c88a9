/*
 * Turns a request to a service into a named tool call with an input, an effect number and
 * sometimes an undo kind. classify_service_call normalizes the path, splits it and picks a reader
 * by service. A reader matches the method and the exact segments and mostly answers nullopt for a
 * shape it does not list, which then becomes a fallback_call; drive_call makes that fallback
 * itself. The body helpers report what they cannot read as unknown instead of guessing.
 * docs_edit_scan and doc_id_of also serve the preset check, so both judge an edit by the same
 * reading.
 */
#include "core/broker/services/service_call.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/foundation/lower_case.hpp"
#include "core/action/url.hpp"
#include "core/broker/call/broker_path.hpp"
#include "core/broker/exchanges/exchange_call.hpp"
#include "core/broker/exchanges/profile.hpp"
#include "core/broker/exchanges/profile_registry.hpp"
#include "core/broker/services/fixed_service.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/shared_helpers.hpp"

namespace korva {
namespace {

using Members = std::vector<std::pair<std::string, Json>>;

// A top-level member of the body, copied; null when it is absent. A member
// the body gives twice cannot be read with certainty, so it counts as absent.
Json body_field(const Json& body, std::string_view key) {
  const Json* value = json_member(body, key);
  return value == nullptr ? Json() : *value;
}

// Builds the result for a request shape that was recognized: the fourth member is true here, while
// fallback_call sets it to false. Without an undo kind given, the call carries none.
ClassifiedCall call(std::string name, Members input, std::uint8_t effect,
                    std::optional<std::string> undo_kind = std::nullopt) {
  return ClassifiedCall{std::move(name), tool_input_object(std::move(input)), std::move(undo_kind), true, effect};
}

// An unknown amount becomes a null member, so it cannot be mistaken for an amount of zero.
Json optional_amount(std::optional<std::int64_t> amount) { return amount ? Json(*amount) : Json(); }

bool one_of(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// ---- Mail --------------------------------------------------------------------

std::optional<ClassifiedCall> mail_call(std::string_view method, const std::vector<std::string>& segments,
                                        const Json& body) {
  // The size is tested first so that the indexing is in range. The fourth segment, the user, is
  // required but not compared, so "users/me" and any other user are read alike.
  if (segments.size() < 4 || segments[0] != "gmail" || segments[1] != "v1" || segments[2] != "users") {
    return std::nullopt;
  }
  const std::vector<std::string> r(segments.begin() + 4, segments.end());
  // In a draft the encoded mail lies in "raw" inside "message", while a direct send has "raw" at
  // the top of the body. A missing message is passed on as a null pointer, which mail_recipients
  // answers with an empty text.
  auto draft_recipients = [&] {
    const Json* message = json_member(body, "message");
    return Json(mail_recipients(message == nullptr ? nullptr : json_member(*message, "raw")));
  };
  if (method == "POST") {
    if (r.size() == 1 && r[0] == "drafts") return call("mcp__gmail__create_draft", {{"to", draft_recipients()}}, 0);
    if (r.size() == 2 && r[0] == "messages" && r[1] == "send") {
      return call("mcp__gmail__send_email", {{"to", Json(mail_recipients(json_member(body, "raw")))}}, 2);
    }
    if (r.size() == 2 && r[0] == "drafts" && r[1] == "send") {
      // The request names only the stored draft, so the recipients cannot be read here and the
      // draft's id is passed instead.
      return call("mcp__gmail__send_draft", {{"draft", body_field(body, "id")}}, 2);
    }
  } else if (method == "PUT") {
    if (r.size() == 2 && r[0] == "drafts") return call("mcp__gmail__update_draft", {{"to", draft_recipients()}}, 0);
  } else if (method == "GET") {
    // The four collections share one tool name, so an answer for that name applies to listing any
    // of them. A single label has no branch below and ends as an unlisted call.
    if (r.size() == 1 && one_of(r[0], {"messages", "threads", "drafts", "labels"})) {
      return call("mcp__gmail__list_messages", {}, 0);
    }
    if (r.size() == 2 && r[0] == "drafts") return call("mcp__gmail__get_draft", {{"id", Json(r[1])}}, 0);
    if (r.size() == 2 && one_of(r[0], {"messages", "threads"})) {
      return call("mcp__gmail__get_message", {{"id", Json(r[1])}}, 0);
    }
  } else if (method == "DELETE") {
    // A DELETE of a draft is not matched here and becomes an unlisted call.
    if (r.size() == 2 && one_of(r[0], {"messages", "threads"})) {
      return call("mcp__gmail__delete_message", {{"id", Json(r[1])}}, 2);
    }
  }
  return std::nullopt;
}

// ---- Documents -----------------------------------------------------------------

std::optional<ClassifiedCall> docs_call(std::string_view method, const std::vector<std::string>& s,
                                        const Json& body) {
  if (s.size() < 2 || s[0] != "v1" || s[1] != "documents") return std::nullopt;
  if (method == "POST" && s.size() == 2) {
    return call("mcp__docs__create_document", {{"title", body_field(body, "title")}}, 0);
  }
  if (method == "POST" && s.size() == 3 && s[2].ends_with(":batchUpdate")) {
    Members input{{"id", Json(doc_id_of(s[2]))}};
    const DocsEditScan scan = docs_edit_scan(body);
    if (!scan.hosts.empty()) {
      std::string urls;
      for (const std::string& host : scan.hosts) {
        if (!urls.empty()) urls += ' ';
        urls += "https://" + host + "/";
      }
      input.emplace_back("url", Json(std::move(urls)));
    }
    return call("mcp__docs__edit_document", std::move(input), 0);
  }
  if (method == "GET" && s.size() == 3) return call("mcp__docs__read_document", {{"id", Json(s[2])}}, 0);
  return std::nullopt;
}

// ---- File storage --------------------------------------------------------------

// Gives the fallback itself (under the name "drive") when the path is not
// a file-storage path, so that a documents path handed over here keeps the
// file-storage name.
ClassifiedCall drive_call(std::string_view method, std::string_view path, const std::vector<std::string>& s,
                          const Json& body) {
  if (s.size() >= 2 && s[0] == "drive" && s[1] == "v3") {
    const std::vector<std::string> r(s.begin() + 2, s.end());
    // The emptiness test must come first, because a path of just "/drive/v3" leaves no segment to
    // look at.
    const bool files = !r.empty() && r[0] == "files";
    if (method == "GET" && r.size() == 1 && one_of(r[0], {"files", "about"})) {
      return call("mcp__drive__list_files", {}, 0);
    }
    if (method == "GET" && files && r.size() == 2) return call("mcp__drive__get_file", {{"id", Json(r[1])}}, 0);
    // Creating a file gets the same tool name as changing one further down, so a rule for that
    // name covers both.
    if (method == "POST" && files && r.size() == 1) {
      return call("mcp__drive__update_file", {{"name", body_field(body, "name")}}, 0);
    }
    // This is the one file-storage call here with an undo kind. The recipient, role and type are
    // copied from the body as they are, and those that are absent become null.
    if (method == "POST" && files && r.size() == 3 && r[2] == "permissions") {
      return call("mcp__drive__share_file",
                  {{"id", Json(r[1])},
                   {"to", body_field(body, "emailAddress")},
                   {"role", body_field(body, "role")},
                   {"type", body_field(body, "type")}},
                  1, "drive-permission");
    }
    if ((method == "PATCH" || method == "PUT") && files && r.size() == 2) {
      return call("mcp__drive__update_file", {{"name", body_field(body, "name")}}, 0);
    }
    if (method == "DELETE" && files && r.size() == 2) return call("mcp__drive__delete_file", {{"id", Json(r[1])}}, 2);
  }
  return fallback_call(service_name(FixedService::Drive), method, path, body);
}

// ---- Advertising ---------------------------------------------------------------

// "v", digits, ".", digits, as in v19.0.
bool is_api_version(std::string_view s) {
  if (!s.starts_with('v')) return false;
  s.remove_prefix(1);
  const std::size_t point = s.find('.');
  // Both sides of the point must hold something: all_of is true for an empty range, so without
  // these tests "v.0" and "v19." would pass. "v1.2.3" fails as well, because the part after the
  // first point, "2.3", still holds a point.
  if (point == std::string_view::npos || point == 0 || point + 1 == s.size()) return false;
  auto digits = [](std::string_view d) { return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; }); };
  return digits(s.substr(0, point)) && digits(s.substr(point + 1));
}

// Has three states: no budget, a budget with a known amount, and a budget whose amount is unknown.
// The last has given set and cents empty, so callers must test given and not cents to learn
// whether spending changes.
struct Budget {
  bool given = false;
  std::optional<std::int64_t> cents;
};

// The daily budget, else the lifetime one. A budget that is given but does
// not read is still a budget: it counts as given with an unknown amount, so
// that a change of spending is never read as a plain pause or edit, and an
// unreadable daily budget is not replaced by a smaller lifetime one.
Budget budget_of(const Json& body) {
  for (std::string_view key : {"daily_budget", "lifetime_budget"}) {
    const Json* value = json_member(body, key);
    // A null value counts as not given and the next key is tried. With a daily budget of "abc" and
    // a lifetime budget of 500, the first is given but unreadable, so the result is an unknown
    // amount and the 500 is not looked at.
    if (value != nullptr && !value->is_null()) return Budget{true, json_amount(value)};
    // json_member answers null both for a missing key and for a repeated one, so the occurrences
    // are counted here to tell them apart.
    if (value == nullptr && body.is_object()) {
      // A key given twice is unreadable, and so is the budget it carries.
      const bool repeated = std::count_if(body.as_object().begin(), body.as_object().end(),
                                          [&](const Json::Member& m) { return m.first == key; }) > 1;
      if (repeated) return Budget{true, std::nullopt};
    }
  }
  return Budget{};
}

std::optional<ClassifiedCall> meta_call(std::string_view method, const std::vector<std::string>& s,
                                        const Json& body) {
  if (s.empty() || !is_api_version(s[0])) return std::nullopt;
  const std::vector<std::string> r(s.begin() + 1, s.end());
  if (method == "GET") {
    // Only the last segment is compared, so insights are recognized at whatever depth the object's
    // path has.
    if (!r.empty() && r.back() == "insights") return call("mcp__meta__get_insights", {}, 0);
    return call("mcp__meta__get_objects", {}, 0);
  }
  if (method == "DELETE") {
    if (r.size() == 1) return call("mcp__meta__delete_object", {{"id", Json(r[0])}}, 2);
    return std::nullopt;
  }
  if (method != "POST") return std::nullopt;
  const Budget budget = budget_of(body);
  const Json* status_value = json_member(body, "status");
  // A status that is missing, repeated or not a string matches none of the words compared below.
  const std::string status = status_value != nullptr && status_value->is_string() ? status_value->as_string() : "";
  if (r.size() == 1) {
    const Json id(r[0]);
    // The order of these tests decides bodies that say several things. DELETED wins over a budget,
    // and a budget wins over PAUSED: a request with status PAUSED and a daily budget of 500 is
    // read as a budget change with amount 500, not as a pause.
    if (status == "DELETED") return call("mcp__meta__delete_object", {{"id", id}}, 2);
    if (budget.given || status == "ACTIVE") {
      return call("mcp__meta__spend_budget_change", {{"id", id}, {"amount_cents", optional_amount(budget.cents)}}, 1);
    }
    if (status == "PAUSED") return call("mcp__meta__pause_object", {{"id", id}}, 0);
    return call("mcp__meta__update_object", {{"id", id}}, 0);
  }
  if (r.size() == 2 && r[0].starts_with("act_") && one_of(r[1], {"campaigns", "adsets", "ads"})) {
    const Json account(r[0]);
    const Json kind(r[1]);
    // Only an explicit PAUSED makes this a draft. Without a readable status the new object is
    // treated as a launch, with an unknown amount if no budget could be read.
    if (status == "PAUSED") return call("mcp__meta__create_paused_draft", {{"account", account}, {"kind", kind}}, 0);
    return call("mcp__meta__spend_launch_ads",
                {{"account", account}, {"kind", kind}, {"amount_cents", optional_amount(budget.cents)}}, 1,
                "meta-pause");
  }
  return std::nullopt;
}

// ---- Payments ------------------------------------------------------------------

std::optional<ClassifiedCall> stripe_call(std::string_view method, const std::vector<std::string>& s,
                                          const Json& body) {
  if (s.empty() || s[0] != "v1") return std::nullopt;
  const std::vector<std::string> r(s.begin() + 1, s.end());
  // Reads are not told apart by path: a GET anywhere under "v1" gets the same name and an empty
  // input.
  if (method == "GET") return call("mcp__stripe__get_object", {}, 0);
  const Json amount = optional_amount(json_amount(json_member(body, "amount")));
  // The amount and currency under the call's own members; the call's
  // members win where a name is the same.
  auto money = [&](Members own) {
    Members out{{"amount_cents", amount}, {"currency", body_field(body, "currency")}};
    for (auto& [key, value] : own) {
      auto same = std::find_if(out.begin(), out.end(), [&](const auto& m) { return m.first == key; });
      if (same != out.end()) {
        same->second = std::move(value);
      } else {
        out.emplace_back(key, std::move(value));
      }
    }
    return out;
  };
  auto is = [&](std::initializer_list<std::string_view> words) {
    // The sizes are compared first because this form of std::equal takes the length from the words
    // alone and would read past the end of a shorter path.
    return r.size() == words.size() && std::equal(words.begin(), words.end(), r.begin());
  };
  if (method == "POST") {
    if (is({"payment_intents"})) {
      const Json* confirm = json_member(body, "confirm");
      // Both a JSON true and the text "true", as a form body carries it, count as confirmed. A
      // confirmed payment gets effect 2 and no undo kind; anything else gets effect 1 and
      // "stripe-payment-intent".
      const bool confirmed = confirm != nullptr && ((confirm->is_bool() && confirm->as_bool()) ||
                                                    (confirm->is_string() && confirm->as_string() == "true"));
      return call("mcp__stripe__create_payment",
                  money({{"customer", body_field(body, "customer")},
                         {"payment_method", body_field(body, "payment_method")}}),
                  confirmed ? 2 : 1, confirmed ? std::nullopt : std::optional<std::string>("stripe-payment-intent"));
    }
    if (is({"charges"})) return call("mcp__stripe__create_charge", money({{"customer", body_field(body, "customer")}}), 2);
    if (is({"refunds"})) {
      return call("mcp__stripe__create_refund",
                  money({{"payment_intent", body_field(body, "payment_intent")}, {"charge", body_field(body, "charge")}}),
                  2);
    }
    if (is({"payouts"})) {
      return call("mcp__stripe__create_payout", money({{"destination", body_field(body, "destination")}}), 2);
    }
    if (is({"transfers"})) {
      return call("mcp__stripe__create_transfer", money({{"destination", body_field(body, "destination")}}), 2);
    }
    if (is({"subscriptions"})) {
      // No amount is read from the body for a subscription, nor for a checkout session below. The
      // member is still present as null, which marks the amount as unknown.
      return call("mcp__stripe__subscribe_customer", {{"customer", body_field(body, "customer")}, {"amount_cents", Json()}},
                  1, "stripe-subscription");
    }
    if (is({"checkout", "sessions"})) {
      return call("mcp__stripe__create_checkout", {{"customer", body_field(body, "customer")}, {"amount_cents", Json()}},
                  1, "stripe-checkout");
    }
    if (r.size() == 3 && r[0] == "payment_intents" && r[2] == "cancel") {
      return call("mcp__stripe__cancel_intent", {{"id", Json(r[1])}}, 2);
    }
    if (r.size() == 3 && r[0] == "payment_intents" && one_of(r[2], {"confirm", "capture"})) {
      return call("mcp__stripe__confirm_payment", {{"id", Json(r[1])}, {"amount_cents", amount}}, 2);
    }
    if (r.size() == 4 && r[0] == "checkout" && r[1] == "sessions" && r[3] == "expire") {
      return call("mcp__stripe__expire_session", {{"id", Json(r[2])}}, 0);
    }
  } else if (method == "DELETE") {
    if (r.size() == 2 && r[0] == "subscriptions") return call("mcp__stripe__cancel_subscription", {{"id", Json(r[1])}}, 2);
    if (r.size() == 2 && r[0] == "customers") return call("mcp__stripe__delete_customer", {{"id", Json(r[1])}}, 2);
  }
  return std::nullopt;
}

// ---- Mail headers --------------------------------------------------------------

void add_header_recipients(std::string_view header, std::vector<std::string>& out) {
  // Four characters are enough, since "bcc:" is the longest name looked for, and a long header is
  // not copied just to be compared. Other headers are skipped.
  const std::string lower = ascii_lower(header.substr(0, 4));
  if (!lower.starts_with("to:") && !lower.starts_with("cc:") && !lower.starts_with("bcc:")) return;
  std::string_view rest = header.substr(header.find(':') + 1);
  while (true) {
    const std::size_t comma = rest.find(',');
    // With no comma left, the count is npos and substr takes the whole remainder, which makes it
    // the last piece.
    std::string_view piece = trim_white_space(rest.substr(0, comma));
    const std::size_t open = piece.find('<');
    const std::size_t close = piece.find('>');
    if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
      piece = piece.substr(open + 1, close - open - 1);
    }
    if (piece.find('@') != std::string_view::npos) out.emplace_back(trim_white_space(piece));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

// ---- Documents scan ------------------------------------------------------------

// The first n characters of UTF-8 text.
std::string first_characters(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte tells how many bytes the character takes, for example 2 for 0xC3. The min on
    // the next line keeps a character cut off at the end of the text from moving the index past
    // it.
    const std::size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    i = std::min(text.size(), i + width);
  }
  return std::string(text.substr(0, i));
}

// Walks the whole value, depth first, and gathers where its addresses point. Scalars outside a
// matching key end the walk. A null under a matching key is left out, while a number or a nested
// value there is recorded as "?", because it is given but cannot be read as an address.
void collect_uri_hosts(const Json& value, std::vector<std::string>& hosts) {
  if (value.is_array()) {
    for (const Json& element : value.as_array()) collect_uri_hosts(element, hosts);
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [key, member] : value.as_object()) {
    // The key is compared in lower case and by its end, so "uri" and "contentUri" both match.
    if (lower_case(key).ends_with("uri")) {
      if (member.is_string()) {
        const std::string& text = member.as_string();
        std::string found;
        if (const std::optional<WebUrl> url = parse_web_url(text); url && !url->host.empty()) {
          found = ascii_lower(url->host);
        } else {
          // Text that does not parse as a web address is still recorded, cut to 60 characters, so
          // such a member keeps the list from being empty and the edit from counting as plain.
          found = first_characters(text, 60);
        }
        if (std::find(hosts.begin(), hosts.end(), found) == hosts.end()) hosts.push_back(std::move(found));
      } else if (!member.is_null()) {
        hosts.emplace_back("?");
      }
    }
    // The walk also goes into the value of a matching key, since an object there may hold further
    // addresses.
    collect_uri_hosts(member, hosts);
  }
}

}  // namespace

std::string fallback_tool_name(std::string_view service, std::string_view method, std::string_view path) {
  // The method and the path are not written out in the name: the decision
  // reads a tool's words as what it does, and a method (POST, DELETE) or a
  // path word (messages, payment_intents) would make an unlisted call a send
  // or a payment it is not. A short digest keeps one name per call shape, so
  // an answer given for one unlisted call never covers another.
  const std::string digest = sha256_hex(std::string(method) + " " + std::string(path));
  std::string name = "mcp__";
  name += service;
  name += "__call_unlisted_";
  name += digest.substr(0, 12);
  return name;
}

namespace {

// Compared with text.size(), so it counts bytes and not characters.
constexpr std::size_t kShownChars = 200;

// A body member as the person is shown it: a short text or a scalar as it
// is, anything longer cut, and a nested value as its first characters.
Json shown_member(const Json& value) {
  if (value.is_object() || value.is_array() || value.is_string()) {
    const std::string text = value.is_string() ? value.as_string() : json_compact(value);
    // Only a string is returned as it is. A short object or array goes on and comes back as a
    // string holding its compact JSON, uncut and without the ellipsis.
    if (text.size() <= kShownChars && value.is_string()) return value;
    // The loop below steps back while the cut would fall inside a UTF-8 character. If a three-byte
    // character starts at byte 199, the cut moves from 200 to 199, and the text ends before that
    // character.
    std::size_t cut = std::min(text.size(), kShownChars);
    while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return Json(text.substr(0, cut) + (cut < text.size() ? "\u2026" : ""));
  }
  return value;
}

}  // namespace

ClassifiedCall fallback_call(std::string_view service, std::string_view method, std::string_view path,
                             const Json& body) {
  // What the call would do is not read, so the person is shown the call
  // itself: its method, its path and the members of its body.
  Json shown;
  // An object keeps its keys and has its members shortened one by one, so the limit applies to
  // each member and not to the body as a whole. An absent body stays null.
  if (body.is_object()) {
    shown = Json::object();
    for (const auto& [key, value] : body.as_object()) shown.set(key, shown_member(value));
  } else if (!body.is_null()) {
    shown = shown_member(body);
  }
  return ClassifiedCall{fallback_tool_name(service, method, path),
                        tool_input_object({{"body", std::move(shown)}, {"method", Json(method)}, {"path", Json(path)}}),
                        std::nullopt, false, 0};
}

ClassifiedCall classify_service_call(std::string_view service, std::string_view method, std::string_view path,
                                     const Json& body) {
  const std::optional<BrokerPath> read = normalize_broker_path(path);
  // When the path cannot be normalized, neither it nor the body is passed on. Such calls with the
  // same service and method therefore share one tool name, built from "/refused".
  if (!read) return fallback_call(service, method, "/refused", Json());
  const std::string& decoded = read->decoded;
  // The readers get the segments of the normalized path, and the fallback below shows and hashes
  // that same form, so two spellings that normalize alike get the same name.
  const std::vector<std::string> segments = path_segments(decoded);

  std::optional<ClassifiedCall> found;
  if (const FixedServiceRow* fixed = find_fixed_service(service)) {
    switch (fixed->service) {
      case FixedService::Gmail:
        found = mail_call(method, segments, body);
        break;
      case FixedService::Drive:
        return drive_call(method, decoded, segments, body);
      case FixedService::Docs: {
        std::string_view rest = decoded;
        while (rest.starts_with('/')) rest.remove_prefix(1);
        // The documents service also carries file-storage paths, such as
        // "/drive/v3/files/f1/permissions". They are returned directly, because drive_call makes
        // its own fallback and the one at the end would put the service's own name on it.
        if (rest.starts_with("drive/")) return drive_call(method, decoded, segments, body);
        found = docs_call(method, segments, body);
        break;
      }
      case FixedService::Meta:
        found = meta_call(method, segments, body);
        break;
      case FixedService::Stripe:
        found = stripe_call(method, segments, body);
        break;
    }
  } else if (const std::shared_ptr<const Profile> profile = lookup_profile(service)) {
    return classify_exchange_call(*profile, method, decoded, body);
  }
  // A reader that did not know the shape and a service that is neither fixed nor has a profile
  // both arrive here with nothing found.
  return found ? std::move(*found) : fallback_call(service, method, decoded, body);
}

// Reads a whole number from a JSON integer or from text, without converting units. " 500 " and
// "+500" give 500, while "5.00" gives nullopt because parsing stops at the point. Other JSON
// types, fractions among them, give nullopt too.
std::optional<std::int64_t> json_amount(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->type() == Json::Type::Int) return value->as_int();
  if (value->type() == Json::Type::Uint) {
    // Without this test a value above the signed maximum would turn negative in the cast.
    if (value->as_uint() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value->as_uint());
  }
  if (!value->is_string()) return std::nullopt;
  std::string_view text = trim_white_space(value->as_string());
  // from_chars takes a "-" but not a "+", and nothing may follow the digits.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // With one plus removed, "+-5" would otherwise be read as -5.
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t n = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  // An overflow sets the error, and text left after the digits leaves the end pointer short.
  // Either makes the amount unknown instead of partly read.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Gives the To, Cc and Bcc addresses of an encoded mail as one text joined by ", ", in header
// order and with repeats kept. A value that is missing, not a string or not decodable gives an
// empty text.
std::string mail_recipients(const Json* raw) {
  if (raw == nullptr || !raw->is_string()) return "";
  const std::optional<Bytes> bytes = base64_decode_any(raw->as_string());
  if (!bytes) return "";
  // The header block is cut from the raw bytes before they are read as
  // text: a broken sequence never swallows a line break, so the cut is the
  // same, and a large message body is not copied for nothing.
  std::string_view raw_text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // The two cuts together end the block at the first empty line, whichever line ending it uses. If
  // a separator is not found, find gives npos and substr keeps everything.
  raw_text = raw_text.substr(0, raw_text.find("\r\n\r\n"));
  raw_text = raw_text.substr(0, raw_text.find("\n\n"));
  const std::string text = utf8_lossy(raw_text);
  std::string_view block = text;

  std::vector<std::string> found;
  std::optional<std::string> header;
  while (true) {
    const std::size_t newline = block.find('\n');
    std::string_view line = block.substr(0, newline);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(' ') || line.starts_with('\t')) {
      if (header) {
        *header += ' ';
        *header += trim_white_space(line);
      }
    } else {
      // A header is complete only once the next one begins, so it is read at that point.
      if (header) add_header_recipients(*header, found);
      header = std::string(line);
    }
    if (newline == std::string_view::npos) break;
    block.remove_prefix(newline + 1);
  }
  // The last header has no line after it to trigger the reading, so it is read here.
  if (header) add_header_recipients(*header, found);

  std::string joined;
  for (const std::string& address : found) {
    if (!joined.empty()) joined += ", ";
    joined += address;
  }
  return joined;
}

DocsEditScan docs_edit_scan(const Json& body) {
  DocsEditScan scan;
  const Json* requests = json_member(body, "requests");
  // Without a list that can be read, "?" stands for the unknown requests. An empty list is
  // different: it adds nothing, and such an edit counts as plain if the body holds no address.
  if (requests == nullptr || !requests->is_array()) {
    scan.unlisted_kinds.emplace_back("?");
  } else {
    for (const Json& request : requests->as_array()) {
      if (!request.is_object()) {
        scan.unlisted_kinds.emplace_back("?");
        continue;
      }
      // One request may hold several members, and each key is checked, so an unlisted kind cannot
      // pass beside a known one.
      for (const auto& [kind, value] : request.as_object()) {
        const bool known = std::find(std::begin(kKnownDocRequests), std::end(kKnownDocRequests), kind) !=
                           std::end(kKnownDocRequests);
        if (!known && std::find(scan.unlisted_kinds.begin(), scan.unlisted_kinds.end(), kind) ==
                          scan.unlisted_kinds.end()) {
          scan.unlisted_kinds.push_back(kind);
        }
      }
    }
  }
  // The whole body is searched, not only the request list, so an address elsewhere in it counts as
  // well.
  collect_uri_hosts(body, scan.hosts);
  return scan;
}

// Cuts at the first ":batchUpdate". A segment without it comes back whole, because find then gives
// npos.
std::string doc_id_of(std::string_view segment) { return std::string(segment.substr(0, segment.find(":batchUpdate"))); }

}  // namespace korva
