#include "core/broker/broker_pipeline.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <vector>

#include "core/broker/call/broker_path.hpp"
#include "core/broker/call/one_reading.hpp"
#include "core/broker/copies/held_drafts.hpp"
#include "core/broker/copy_restore.hpp"
#include "core/broker/exchanges/crypto_policy.hpp"
#include "core/broker/exchanges/exchange_call.hpp"
#include "core/broker/exchanges/profile_registry.hpp"
#include "core/broker/refusal_shape.hpp"
#include "core/broker/services/fixed_service.hpp"
#include "core/broker/services/owned_set.hpp"
#include "core/broker/services/preset.hpp"
#include "core/broker/services/service_call.hpp"
#include "core/broker/services/undo_handle.hpp"
#include "core/broker/transport/header_pass.hpp"
#include "core/broker/transport/key_scrub.hpp"
#include "core/broker/transport/upstream.hpp"
#include "core/net/hook_client.hpp"
#include "core/net/http_stream.hpp"
#include "core/net/relay_address.hpp"
#include "core/net/reply_head.hpp"
#include "core/foundation/ascii_text.hpp"
#include "core/foundation/base64_standard.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/json_read.hpp"
#include "core/model/action_kind.hpp"
#include "core/platform/clock.hpp"

namespace korva {
namespace {

// Every refusal the pipeline writes; the members are put in byte order of
// their names when the reply is written.
struct Refusal {
  int status = 0;
  Json body;
};

constexpr std::string_view kConnectionMessageEn =
    "This Korva connection only lets you write and change your own drafts. Sending, deleting and reading other "
    "mail are not possible through it. Tell the person what you wanted to do.";
constexpr std::string_view kConnectionMessageRo =
    "Această conexiune Korva îți permite doar să scrii și să modifici propriile ciorne. Trimiterea, ștergerea și "
    "citirea altor e-mailuri nu sunt posibile prin ea. Spune-i persoanei ce voiai să faci.";

// A report's body is the parsed reply up to this size, else the reply's
// first characters as text: the service reads no more, and the report then
// fits its body limit.
constexpr std::size_t kReportParsedMax = 1024 * 1024;
// What stands where a reply quoted the real key, for a call made without a
// stand-in of its own.
constexpr std::string_view kKeyMark = "korva-key-removed";
constexpr std::size_t kReportTextChars = 1000000;

std::atomic<std::uint64_t> tool_call_counter{0};

Json object_of(std::vector<Json::Member> members) {
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return Json(Json::Object(std::move(members)));
}

// The reply with its top-level members in byte order of their names.
void write_sorted_reply(BrokerStream& stream, int status, Json body) {
  if (body.is_object()) {
    auto& members = body.as_object();
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  write_broker_reply(stream, status, body);
}

Refusal ambiguous(std::string_view where) {
  return {400, object_of({{"error", Json("korva_ambiguous_request")},
                          {"message_en", Json("This call carries its parameters twice (" + std::string(where) +
                                              " and body). Korva refused it.")}})};
}

Refusal not_one_reading(ReadingFault fault) {
  std::string_view text;
  switch (fault) {
    case ReadingFault::RepeatedKey:
      text = "This call gives one of its parameters more than once, and services differ in which one they take. "
             "Korva refused it, so nothing was sent.";
      break;
    case ReadingFault::SplitPiece:
      text = "This call has a ';' inside a parameter, which services read in different ways. Korva refused it, so "
             "nothing was sent.";
      break;
    case ReadingFault::QueryAndBody:
      text = "This call carries its parameters twice (query and body). Korva refused it.";
      break;
  }
  return {400, object_of({{"error", Json("korva_ambiguous_request")}, {"message_en", Json(text)}})};
}

Refusal standin_in_call() {
  return {400, object_of({{"error", Json("korva_ambiguous_request")},
                          {"message_en", Json("This call carries the stand-in key where the service would read it. "
                                              "Korva refused it, so nothing was sent.")}})};
}

Refusal standin_revoked() {
  return {401, object_of({{"error", Json("korva_standin_revoked")},
                          {"message", Json("The person stopped everything in Korva, so the stand-in keys Korva gave "
                                           "no longer work. Tell the person what you wanted to do.")}})};
}

Refusal unreadable_body() {
  return {400, object_of({{"error", Json("korva_unreadable_body")},
                          {"message", Json("Korva could not read this call's parameters, so nothing was sent.")}})};
}

Refusal standin_required() {
  return {401, object_of({{"error", Json("korva_standin_required")},
                          {"message", Json("Korva holds the real keys. Use the stand-in key Korva gave you.")}})};
}

Refusal bad_path() {
  return {400, object_of({{"error", Json("korva_bad_path")},
                          {"message", Json("Korva could not read this address in one way only, so nothing was sent.")}})};
}

Refusal connection_refusal(std::string_view code) {
  std::vector<Json::Member> members{{"error", Json("korva_blocked")}, {"outcome", Json("deny")}, {"code", Json(code)}};
  if (code != "no_profile") {
    members.emplace_back("message_en", Json(kConnectionMessageEn));
    members.emplace_back("message_ro", Json(kConnectionMessageRo));
  }
  return {403, object_of(std::move(members))};
}

Refusal withdrawal_refusal() {
  return {403, object_of({{"error", Json("korva_blocked")},
                          {"outcome", Json("deny")},
                          {"message_en", Json("Withdrawals are never done through Korva. The request did NOT run.")},
                          {"message_ro", Json("Retragerile nu se fac niciodata prin Korva. Cererea NU a rulat.")}})};
}

// The refusal names the call it does not know (its path as the agent sent
// it), so the agent and the person can see which call a client made.
Refusal unknown_exchange_call(const ClassifiedCall& call) {
  return {403,
          object_of({{"error", Json("korva_blocked")},
                     {"outcome", Json("deny")},
                     {"call", Json(std::string(json_str_ref(call.tool_input, "path")))},
                     {"message_en", Json("Korva does not know this exchange call, so it was NOT sent. Only the calls "
                                         "Korva understands are allowed.")},
                     {"message_ro", Json("Korva nu cunoaște acest apel către bursă, așa că NU a fost trimis. Sunt "
                                         "permise doar apelurile pe care Korva le înțelege.")}})};
}

Refusal reused_key() {
  return {400, object_of({{"error", Json("korva_key_reused")},
                          {"message_en", Json("This call uses the key of an earlier call that had other content. "
                                              "Korva refused it, so nothing was sent. Use a new key for a new "
                                              "call.")}})};
}

Refusal unreachable() {
  return {503, object_of({{"error", Json("korva_unreachable")},
                          {"message", Json("Korva could not be asked, so nothing was sent.")}})};
}

Refusal no_key() {
  return {502, object_of({{"error", Json("korva_no_key")},
                          {"message", Json("Korva has no key stored for this service.")}})};
}

Refusal no_copy() {
  return {502, object_of({{"error", Json("korva_no_copy")},
                          {"message_en", Json("Korva could not keep a copy of the document first, so nothing was "
                                              "changed.")},
                          {"message_ro", Json("Korva nu a putut păstra mai întâi o copie a documentului, așa că nu "
                                              "s-a schimbat nimic.")}})};
}

Refusal upstream_failed() { return {502, object_of({{"error", Json("korva_upstream_failed")}})}; }

const std::string* first_header(const BrokerRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) return &value;
  }
  return nullptr;
}

bool only_blanks(std::string_view body) {
  return std::all_of(body.begin(), body.end(),
                     [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; });
}

bool standard_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The stand-in key of a "Basic" value: the user name of the decoded pair.
std::optional<std::string> basic_user(std::string_view value) {
  std::string text(trim_ascii_space(value));
  while (!text.empty() && text.back() == '=') text.pop_back();
  if (!std::all_of(text.begin(), text.end(), standard_base64_char)) return std::nullopt;
  auto bytes = base64_decode_any(text);
  if (!bytes) return std::nullopt;
  std::string decoded(bytes->begin(), bytes->end());
  if (!is_valid_utf8(decoded)) return std::nullopt;
  return decoded.substr(0, decoded.find(':'));
}

std::string_view query_of(std::string_view path) {
  const std::size_t q = path.find('?');
  return q == std::string_view::npos ? std::string_view() : path.substr(q + 1);
}

// The key an exchange's client names inside the token it signs itself
// (the "sub" claim of a JSON Web Token), for an exchange whose real
// requests carry such a token: its client makes one from the stand-in and
// a made-up secret. The token's signature means nothing here, since the
// broker signs the real request again; the claim only names the stand-in.
std::optional<std::string> token_subject(std::string_view token) {
  const std::size_t first = token.find('.');
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  const std::optional<Bytes> claims = base64_decode_any(token.substr(first + 1, second - first - 1));
  if (!claims) return std::nullopt;
  const auto parsed = parse_json(std::string(claims->begin(), claims->end()));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json* subject = parsed->find("sub");
  if (subject == nullptr || !subject->is_string() || subject->as_string().empty()) return std::nullopt;
  return subject->as_string();
}

// The stand-in key from the four places it may be given, in their order.
std::string find_standin(const BrokerRequest& request, std::string_view rest, std::string_view body,
                         const Profile* profile) {
  std::string key;
  bool try_query = true;
  const std::string* authorization = first_header(request, "authorization");
  const std::string_view auth = authorization ? std::string_view(*authorization) : std::string_view();
  // Header values arrive trimmed, so "Bearer " with nothing after it is
  // the bare word: an empty Bearer key, which skips the query.
  if (auth.starts_with("Bearer ") || auth == "Bearer") {
    key = trim_ascii_space(auth.substr(std::min<std::size_t>(7, auth.size())));
    try_query = false;
    if (profile != nullptr && profile->sign.family == "jwt_es256") key = token_subject(key).value_or(key);
  } else if (auth.starts_with("Basic ")) {
    if (auto user = basic_user(auth.substr(6))) {
      key = std::move(*user);
      try_query = false;
    }
  }
  if (try_query) {
    std::string_view query = query_of(rest);
    for (;;) {
      const std::size_t amp = query.find('&');
      const std::string_view piece = query.substr(0, amp);
      if (piece.starts_with("access_token=")) {
        key = std::string(piece.substr(13));
        break;
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  if (key.empty()) {
    std::vector<std::string> names = stand_in_header_names();
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const std::string& name : names) {
      const std::string* value = first_header(request, name);
      if (value == nullptr) continue;
      std::string_view found = *value;
      if (found.starts_with("BITSTAMP ")) found.remove_prefix(9);
      // Gemini's client sends only keys it takes for account keys, which
      // its exchange names "account-..."; the stand-in is given behind that
      // word.
      if (found.starts_with("account-")) found.remove_prefix(8);
      key = std::string(found);
      break;
    }
  }
  if (key.empty() && profile != nullptr && profile->sign.family == "jsonrpc_body") {
    if (auto parsed = parse_json(body)) key = std::string(json_str_ref(*parsed, "api_key"));
  }
  return key;
}

bool writes(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

Json pass_hint_json(const PresetAllowed& allowed, std::string_view connection_id, const OwnedSet& owned) {
  std::vector<Json::Member> members{{"service", Json(allowed.service)},
                                    {"op", Json(allowed.op)},
                                    {"action", Json(action_kind_name(allowed.action))}};
  if (allowed.doc_id) {
    members.emplace_back("doc", Json(*allowed.doc_id));
    members.emplace_back("own", Json(owned.is_owned(connection_id, std::string(kOwnedDocPrefix) + *allowed.doc_id)));
  }
  return object_of(std::move(members));
}

// The first characters of the text, counted as UTF-8 characters.
std::string first_chars(std::string_view text, std::size_t chars) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < chars) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    i += std::min(len, text.size() - i);
    ++count;
  }
  return std::string(text.substr(0, i));
}

// The upstream body as a JSON value: parsed, or its repaired text.
Json response_value_of(std::string_view body) {
  if (auto parsed = parse_json(body)) return std::move(*parsed);
  return Json(utf8_lossy(body));
}

// The hook connector that speaks for an agent: the service reads the agent
// of an "mcp" body from its `agent` member, and knows the two agents with
// hooks of their own by their connector.
std::string_view connector_for(std::string_view agent) {
  if (agent == "claude-code" || agent == "openclaw") return agent;
  return "mcp";
}

struct Hooked {
  std::string agent;
  std::string tool_use_id;
  const ClassifiedCall* call = nullptr;
  // Whether the service was asked for this request: a call sent again under
  // its own key was decided and reported when it first went out.
  bool asked = true;
};

void post_report(const BrokerState& state, const Hooked& hooked, Json tool_response) {
  if (!hooked.asked) return;
  Json body = object_of({{"connector", Json(connector_for(hooked.agent))},
                         {"agent", Json(hooked.agent)},
                         {"session_id", Json("broker")},
                         {"tool_use_id", Json(hooked.tool_use_id)},
                         {"tool_name", Json(hooked.call->tool_name)},
                         {"tool_input", hooked.call->tool_input},
                         {"tool_response", std::move(tool_response)}});
  (void)ask_daemon_hook(state.service_port, state.connector_token, "/v1/hook/post", body);
}

// An allowed call that was not sent is still reported, as failed, so the
// service releases what the decision reserved for it.
void report_unsent(const BrokerState& state, const Hooked& hooked, std::string_view code) {
  post_report(state, hooked,
              object_of({{"body", Json(nullptr)},
                         {"error", Json(code)},
                         {"is_error", Json(true)},
                         {"status", Json(0)}}));
}

void report_sent(const BrokerState& state, const Hooked& hooked, const UpstreamReply& reply,
                 const Json& response_value) {
  Json body = reply.body.size() <= kReportParsedMax ? response_value
                                                    : Json(first_chars(utf8_lossy(reply.body), kReportTextChars));
  const bool ok = reply.status >= 200 && reply.status <= 299;
  post_report(state, hooked,
              object_of({{"body", std::move(body)}, {"is_error", Json(!ok)}, {"status", Json(reply.status)}}));
}

// The upstream's status, the reply headers that pass back, and the body
// (scrubbed of the real key); the type stays JSON. A header that holds the
// real key in any of its forms is never passed on.
void write_upstream_reply(BrokerStream& stream, const UpstreamReply& reply, std::string_view key) {
  HeaderList passed;
  for (const auto& [name, value] : reply.headers) {
    if (!reply_header_passes(name)) continue;
    if (!key.empty() && holds_key(value, key)) continue;
    passed.emplace_back(name, value);
  }
  std::string out;
  append_reply_head(out, ReplyHead{.status = reply.status, .reason = "X", .content_length = reply.body.size(),
                                   .json = true, .headers = passed});
  out += reply.body;
  (void)stream.write_all(out);
}

// The names of the headers a profile's signing writes, which the agent's
// own copies must not shadow.
std::vector<std::string> signing_header_names(const Profile* profile) {
  std::vector<std::string> names;
  if (profile == nullptr) return names;
  if (profile->sign.hmac) {
    for (const auto& [name, value] : profile->sign.hmac->headers) names.push_back(name);
    for (const auto& [name, value] : profile->sign.hmac->demo_headers) names.push_back(name);
  }
  if (profile->sign.payload_header) names.push_back(*profile->sign.payload_header);
  if (profile->sign.family == "kraken") {
    names.emplace_back("API-Key");
    names.emplace_back("API-Sign");
  }
  // The exchange's client signs with the older key scheme's headers when it
  // is given a secret that is no key file; the real request carries a token.
  if (profile->sign.family == "jwt_es256") {
    names.emplace_back("CB-ACCESS-SIGN");
    names.emplace_back("CB-ACCESS-TIMESTAMP");
  }
  return names;
}

// What the steps learn of one call, in the order they learn it.
struct CallFacts {
  // The service's own path with its query, as the agent sent it.
  std::string rest;
  // The exchange's profile; null for a fixed service.
  std::shared_ptr<const Profile> profile;
  // The request with an exchange's payload header taken as its body.
  BrokerRequest effective;
  std::optional<std::string> content_type_header;
  std::string content_type;
  std::string standin;
  std::optional<StandinEntry> entry;
  std::optional<BrokerPath> path;
  // An exchange's public market data, which goes out unsigned.
  bool public_call = false;
  std::string upstream_path;
  std::optional<ConnectionLink> link;
  std::string agent;
  Json pass_hint;
  std::optional<std::string> hint_op;
  std::optional<Json> read_body;
  // The body with the query parameters laid over it.
  Json overlaid;

  // What the held drafts read: the laid-over value for an exchange, the
  // body as read for any other service.
  const Json& body_value() const { return profile ? overlaid : *read_body; }
};

// Whether the rest after a fixed service's id is that service's own API
// path. Mail and file storage name themselves in their API's first segment
// (/gmail/v1/..., /drive/v3/..., /upload/drive/v3/...), so a call reaches
// the broker two ways: with the broker's prefix in front of the API path,
// or with the API path alone from a client whose API root is the broker.
// A rest that is no path of the service's own API is the second form, and
// the whole target is the API path. The service is the same either way.
bool prefixed_api_path(std::string_view service, std::string_view rest) {
  if (!is_service(service, FixedService::Gmail) && !is_service(service, FixedService::Drive)) return true;
  if (rest == "/" || rest.starts_with("/?")) return true;
  for (const std::string_view root : {"/", "/upload/", "/batch/"}) {
    const std::string prefix = std::string(root) + std::string(service);
    if (rest.starts_with(prefix) && (rest.size() == prefix.size() || rest[prefix.size()] == '/' ||
                                     rest[prefix.size()] == '?')) {
      return true;
    }
  }
  return false;
}

// 1. Service and rest. A call without a service prefix (a client library
// that has no setting for a base path) is the call of the one service its
// stand-in key stands for.
void find_service(BrokerState& state, const BrokerRequest& request, std::string& service, std::string& rest) {
  std::string_view target = request.target;
  while (target.starts_with('/')) target.remove_prefix(1);
  const std::size_t slash = target.find('/');
  service = std::string(target.substr(0, slash));
  rest = slash == std::string_view::npos ? "/" : "/" + std::string(target.substr(slash + 1));
  if (find_fixed_service(service)) {
    if (!prefixed_api_path(service, rest)) rest = "/" + std::string(target);
    return;
  }
  if (lookup_profile(service)) return;
  const std::string whole = "/" + std::string(target);
  const std::string key = find_standin(request, whole, request.body, nullptr);
  std::lock_guard lock(state.standins.mutex);
  if (const auto it = state.standins.entries.find(key); it != state.standins.entries.end()) {
    service = it->second.service;
    rest = whole;
  } else if (const auto gone = state.standins.revoked.find(key); gone != state.standins.revoked.end()) {
    service = gone->second;
    rest = whole;
  }
}

// Whether a body sent beside the payload header only repeats it: a JSON
// object each of whose members the payload holds once, with the same value.
// The exchange's own client sends its parameters both ways; the payload is
// what the exchange reads and what is signed again, and the body is not sent
// on, so a body that says the same adds no second reading.
bool body_repeats_payload(std::string_view body, const Json& payload) {
  const auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return false;
  for (const auto& [key, value] : parsed->as_object()) {
    const Json* same = json_member(payload, key);
    if (same == nullptr || json_member(*parsed, key) == nullptr || canonical_json(*same) != canonical_json(value)) {
      return false;
    }
  }
  return true;
}

// 2. The payload header of an exchange that takes its parameters there.
std::optional<Refusal> read_payload_header(const BrokerRequest& request, CallFacts& facts) {
  std::string body = request.body;
  std::vector<std::pair<std::string, std::string>> headers = request.headers;
  const Profile* profile = facts.profile.get();
  if (profile && profile->sign.payload_header) {
    for (const auto& [name, value] : request.headers) {
      if (!ascii_iequals(name, *profile->sign.payload_header)) continue;
      const std::optional<Bytes> decoded = base64_standard_decode(trim_ascii_space(value));
      std::optional<Json> parsed;
      if (decoded) {
        if (auto read = parse_json(std::string(decoded->begin(), decoded->end()))) parsed = std::move(*read);
      }
      if (parsed && parsed->is_object()) {
        if (!only_blanks(body) && !body_repeats_payload(body, *parsed)) return ambiguous("header");
        body = json_compact(*parsed);
        std::erase_if(headers, [](const auto& h) { return h.first == "content-type"; });
        headers.emplace_back("content-type", "application/json");
      }
      break;
    }
  }
  facts.effective = BrokerRequest{request.method, request.target, std::move(headers), std::move(body)};
  if (const std::string* type = first_header(facts.effective, "content-type")) facts.content_type_header = *type;
  facts.content_type = facts.content_type_header.value_or(std::string());
  return std::nullopt;
}

// 3 to 5. The stand-in key, what it stands for, and one reading of the
// path. An exchange's public market data needs no key: such a call goes out
// unsigned.
std::optional<Refusal> check_standin(BrokerState& state, const BrokerRequest& request, const std::string& service,
                                     CallFacts& facts) {
  facts.standin = find_standin(request, facts.rest, facts.effective.body, facts.profile.get());
  bool revoked = false;
  {
    std::lock_guard lock(state.standins.mutex);
    if (const auto it = state.standins.entries.find(facts.standin); it != state.standins.entries.end()) {
      facts.entry = it->second;
    }
    revoked = !facts.entry && state.standins.revoked.contains(facts.standin);
  }
  facts.path = normalize_broker_path(facts.rest);
  if (facts.profile && facts.path) {
    const auto match = match_endpoint(*facts.profile, request.method, strip_access_token(facts.path->decoded));
    facts.public_call = match && match->endpoint->public_ && match->endpoint->class_ == "market_data";
  }
  if (!facts.entry && !facts.public_call) return revoked ? standin_revoked() : standin_required();
  if (facts.entry && facts.entry->service != service) {
    return Refusal{401, object_of({{"error", Json("korva_standin_wrong_service")}})};
  }
  if (!facts.path) return bad_path();
  return std::nullopt;
}

// One reading of the parameters, and the stand-in nowhere the service
// reads: both before anyone is asked.
std::optional<Refusal> check_one_reading(CallFacts& facts) {
  const std::string& body = facts.effective.body;
  facts.upstream_path = strip_access_token(facts.path->encoded);
  if (auto fault = call_reading_fault(query_of(facts.upstream_path), body, facts.content_type)) {
    return not_one_reading(*fault);
  }
  if (!facts.standin.empty()) {
    const bool body_place = facts.profile && facts.profile->sign.family == "jsonrpc_body";
    if (facts.upstream_path.find(facts.standin) != std::string::npos ||
        (!body_place && body.find(facts.standin) != std::string::npos)) {
      return standin_in_call();
    }
  }
  return std::nullopt;
}

// 6. The connection and its preset.
std::optional<Refusal> check_connection(BrokerState& state, const BrokerRequest& request, const std::string& service,
                                        CallFacts& facts) {
  if (facts.entry) {
    std::lock_guard lock(state.links.mutex);
    if (const auto it = state.links.by_standin.find(facts.standin); it != state.links.by_standin.end()) {
      facts.link = it->second;
    }
  }
  // A key made for a named agent asks as that agent, so the person sees which
  // program wants to move the money; one made without a name asks as the
  // broker itself.
  facts.agent = facts.entry && !facts.entry->agent.empty() ? facts.entry->agent : std::string(kBrokerAgent);
  facts.read_body = form_or_json_body(facts.effective.body, facts.content_type);
  if (!facts.read_body) return not_one_reading(ReadingFault::RepeatedKey);
  if (!facts.link) return std::nullopt;
  facts.agent = facts.link->agent_id;
  const auto preset = preset_for_service(service);
  if (!preset) return connection_refusal("no_profile");
  const PresetVerdict verdict =
      check_preset(*preset, request.method, facts.path->decoded, *facts.read_body, facts.link->connection_id,
                   state.owned);
  if (const auto* blocked = std::get_if<PresetBlocked>(&verdict)) {
    return connection_refusal(preset_refusal_code(blocked->code));
  }
  const auto& allowed = std::get<PresetAllowed>(verdict);
  facts.pass_hint = pass_hint_json(allowed, facts.link->connection_id, state.owned);
  facts.hint_op = allowed.op;
  return std::nullopt;
}

// 7. The body value. The decision must see every parameter the service
// will read, so query parameters are laid over the body for every service;
// a key in both was refused above.
std::optional<Refusal> read_body_value(const BrokerRequest& request, const std::string& service, CallFacts& facts) {
  const std::string& body = facts.effective.body;
  const Json& plain_value = *facts.read_body;
  const bool form = std::string_view(facts.content_type).starts_with("application/x-www-form-urlencoded");
  const FixedServiceRow* fixed = find_fixed_service(service);
  const bool money_service = (fixed != nullptr && fixed->moves_money) || facts.profile != nullptr;
  if (money_service && writes(request.method) && !only_blanks(body) && !form && !parse_json(body)) {
    return unreadable_body();
  }
  const auto params = form_pairs(query_of(facts.upstream_path));
  facts.overlaid = plain_value;
  // An exchange's list of orders is read as the list it is; with query
  // parameters beside it the call has no one reading, and the list is left
  // out, so no order of it can pass as read.
  if (facts.profile && plain_value.is_array() && params.empty()) return std::nullopt;
  if (facts.profile || !params.empty()) {
    facts.overlaid = plain_value.is_object() ? plain_value : Json::object();
    for (const auto& [key, value] : params) facts.overlaid.set(key, Json(value));
  }
  return std::nullopt;
}

// A call's own key of one intended action, and what a call sent again
// under it must hold to be the same call.
struct OnceKey {
  std::string key;
  std::string content;
};

// The payment service's Idempotency-Key on a write, over the call's method,
// address, account and exact body; an exchange order's client id where
// the profile names its place, over the order as it was read (the
// signature, time and nonce of each sending differ). Only services that
// keep a call's result under such a key get one: another service would
// act on the call twice.
std::optional<OnceKey> once_key_of(const CallFacts& facts, const BrokerRequest& request, const std::string& service,
                                   const ClassifiedCall& call) {
  if (!facts.entry) return std::nullopt;
  if (is_service(service, FixedService::Stripe) && writes(request.method)) {
    const std::string* key = first_header(facts.effective, "idempotency-key");
    if (key == nullptr || key->empty()) return std::nullopt;
    const std::string* account = first_header(facts.effective, "stripe-account");
    return OnceKey{*key, request.method + "\n" + facts.upstream_path + "\n" + (account ? *account : "") + "\n" +
                             facts.effective.body};
  }
  if (facts.profile && call.known && call.tool_name.ends_with("__place_order")) {
    const std::optional<std::string> ids =
        order_client_ids(*facts.profile, request.method, facts.path->decoded, facts.overlaid);
    if (ids) return OnceKey{*ids, call.tool_name + "\n" + canonical_json(call.tool_input)};
  }
  return std::nullopt;
}

// 9. The exchange gates, before anyone is asked.
std::optional<Refusal> exchange_gates(BrokerState& state, const std::string& service, const ClassifiedCall& call) {
  if (call.tool_name.ends_with("__withdraw_funds")) return withdrawal_refusal();
  if (!call.known) return unknown_exchange_call(call);
  if (!call.tool_name.ends_with("__place_order")) return std::nullopt;
  // A batch lists its orders, and each must pass the policy on its own.
  const Json* orders = call.tool_input.find("orders");
  const std::vector<Json> one{call.tool_input};
  for (const Json& order : orders != nullptr && orders->is_array() ? orders->as_array() : one) {
    const auto checked = check_order(state.orders, service, order, unix_now());
    if (!checked) {
      auto [status, reply] = order_failure_reply();
      return Refusal{status, std::move(reply)};
    }
    if (*checked) {
      auto [status, reply] = order_refusal_reply(**checked);
      return Refusal{status, std::move(reply)};
    }
  }
  return std::nullopt;
}

// 10. The decision.
std::optional<Refusal> ask_decision(const BrokerState& state, const Hooked& hooked, const Json& pass_hint) {
  const Json pre = object_of({{"connector", Json(connector_for(hooked.agent))},
                              {"agent", Json(hooked.agent)},
                              {"pass", pass_hint},
                              {"session_id", Json("broker")},
                              {"tool_use_id", Json(hooked.tool_use_id)},
                              {"tool_name", Json(hooked.call->tool_name)},
                              {"tool_input", hooked.call->tool_input},
                              {"cwd", Json(nullptr)}});
  const auto answer = ask_daemon_hook(state.service_port, state.connector_token, "/v1/hook/pre", pre);
  if (!answer || answer->status != 200) return unreachable();
  const Json* outcome = answer->body.is_object() ? answer->body.find("outcome") : nullptr;
  if (outcome != nullptr && outcome->is_string() && outcome->as_string() == "allow") return std::nullopt;
  const auto member = [&](std::string_view name) {
    const Json* v = answer->body.is_object() ? answer->body.find(name) : nullptr;
    return v ? *v : Json(nullptr);
  };
  return Refusal{403, object_of({{"error", Json("korva_blocked")},
                                 {"outcome", member("outcome")},
                                 {"ask_id", member("ask_id")},
                                 {"message_en", member("message_en")},
                                 {"message_ro", member("message_ro")}})};
}

// 11. The real key; a public call carries none, and a broken vault is said
// as such, never as a key the person did not give.
std::expected<std::string, Refusal> real_key(BrokerState& state, const Hooked& hooked, const CallFacts& facts) {
  const std::optional<std::string> key =
      facts.public_call ? std::optional<std::string>(std::string()) : vault_secret(state, facts.entry->vault_name);
  if (!key && vault_is_broken(state)) {
    report_unsent(state, hooked, "korva_vault_broken");
    return std::unexpected(Refusal{503, object_of({{"error", Json("korva_vault_broken")},
                                                   {"message", Json("Korva's key vault is broken; the person must "
                                                                    "start a new vault in Korva and give this "
                                                                    "service's key again.")}})});
  }
  if (!key) {
    report_unsent(state, hooked, "korva_no_key");
    return std::unexpected(no_key());
  }
  return *key;
}

// 13. A copy before a document edit: its id, or none when the call is no
// edit through a connection.
std::expected<std::optional<std::string>, Refusal> copy_before_edit(BrokerState& state, const Hooked& hooked,
                                                                    const CallFacts& facts) {
  if (!facts.link || !facts.hint_op || !facts.hint_op->starts_with("doc.edit")) return std::nullopt;
  std::string_view doc = facts.path->encoded;
  constexpr std::string_view kDocuments = "/v1/documents/";
  doc = doc.starts_with(kDocuments) ? doc.substr(kDocuments.size()) : std::string_view();
  auto copy = take_copy(state, facts.link->connection_id, doc_id_of(doc));
  if (!copy) {
    report_unsent(state, hooked, "korva_no_copy");
    return std::unexpected(no_copy());
  }
  return std::move(*copy);
}

// 18 and 19. Held drafts and what the connection created.
void record_created(BrokerState& state, const BrokerRequest& request, const CallFacts& facts,
                    const ClassifiedCall& call, const Json& response) {
  if (call.tool_name.ends_with("__create_draft") || call.tool_name.ends_with("__update_draft")) {
    record_held_draft(state.held_drafts, *facts.link, facts.body_value(), response, facts.path->encoded, unix_now());
  }
  if (request.method == "POST") record_owned(state, *facts.link, call.tool_name, response);
}

// 20 and 21. The effect and its undo handle, reported under the agent the
// decision was asked for, so the service attaches the handle to the effect
// it recorded when it allowed the call.
void report_effect(const BrokerState& state, const std::string& service, const CallFacts& facts,
                   const ClassifiedCall& call, const Json& response) {
  std::optional<std::string> handle;
  bool report = false;
  if (call.undo_kind) {
    report = true;
    const std::string_view kind = *call.undo_kind;
    if (kind == kUndoDrivePermission || kind == kUndoStripePaymentIntent || kind == kUndoStripeSubscription ||
        kind == kUndoStripeCheckout || kind == kUndoMetaPause) {
      handle = undo_handle_for(kind, facts.path->encoded, response);
    } else {
      handle = cancel_handle_for(kind, response, facts.profile ? call.tool_input : Json(nullptr));
    }
  } else if (call.effect == 2 && call.tool_name.find("send") != std::string::npos) {
    report = true;
  }
  if (!report) return;
  const Json effect = object_of({{"agent", Json(facts.agent)},
                                 {"service", Json(service)},
                                 {"effect", Json(call.effect == 2 ? "irreversible" : "lasting")},
                                 {"handle", handle ? Json(*handle) : Json(nullptr)}});
  (void)ask_daemon_hook(state.service_port, state.connector_token, "/v1/hook/effect", effect);
}

std::optional<Refusal> run_request(BrokerState& state, const BrokerRequest& request, BrokerStream& stream,
                                   std::string& service) {
  CallFacts facts;
  find_service(state, request, service, facts.rest);
  facts.profile = lookup_profile(service);
  if (auto refusal = read_payload_header(request, facts)) return refusal;
  if (auto refusal = check_standin(state, request, service, facts)) return refusal;
  if (auto refusal = check_one_reading(facts)) return refusal;
  if (auto refusal = check_connection(state, request, service, facts)) return refusal;
  if (auto refusal = read_body_value(request, service, facts)) return refusal;

  // 8. Classification.
  const ClassifiedCall call =
      classify_service_call(service, request.method, strip_access_token(facts.path->decoded), facts.overlaid);
  // A call sent again under its own key after it was sent once is that
  // same action: it was decided and counted when it first went out, and the
  // service keeps its result under the key.
  const std::optional<OnceKey> once = once_key_of(facts, request, service, call);
  const AnsweredSeen seen =
      once ? state.answered.look(facts.standin, once->key, once->content, unix_now()) : AnsweredSeen::New;
  if (seen == AnsweredSeen::Other) return reused_key();
  const bool again = seen == AnsweredSeen::Same;
  if (facts.profile && !again) {
    if (auto refusal = exchange_gates(state, service, call)) return refusal;
  }
  const Hooked hooked{facts.agent, again ? std::string() : next_tool_call_id(), &call, !again};
  if (!again) {
    if (auto refusal = ask_decision(state, hooked, facts.pass_hint)) return refusal;
  }
  const auto key = real_key(state, hooked, facts);
  if (!key) return key.error();

  // 12. Content type and the upstream service.
  const std::string upstream_type = facts.content_type_header.value_or("application/json");
  const std::string upstream_service =
      is_service(service, FixedService::Docs) && facts.path->encoded.starts_with("/drive/")
          ? std::string(service_name(FixedService::Drive))
          : service;
  auto copy_id = copy_before_edit(state, hooked, facts);
  if (!copy_id) return copy_id.error();

  // 14. The upstream call.
  UpstreamOptions options;
  options.headers =
      upstream_request_headers(facts.effective.headers, facts.standin, signing_header_names(facts.profile.get()));
  options.no_credential = facts.public_call;
  // Noted before it goes: a call whose answer is lost may still have been
  // done, and its sending again must not become a second action.
  if (once && !again) state.answered.remember(facts.standin, once->key, once->content, unix_now());
  const auto reply = send_upstream(state, upstream_service, request.method, facts.upstream_path, *key,
                                   facts.effective.body, upstream_type, options);
  if (!reply) {
    report_unsent(state, hooked, "korva_upstream_failed");
    return upstream_failed();
  }
  const bool ok = reply->status >= 200 && reply->status <= 299;
  if (*copy_id && ok) set_revision_after(state, **copy_id, reply->body, *key);

  // A service that echoes the credential (an error quoting the header it
  // got) must not hand the real key to the agent, nor to the ledger through
  // the report: from here on the body holds the agent's stand-in (or a fixed
  // mark) wherever the key stood, in any of its usual encodings.
  UpstreamReply scrubbed = *reply;
  if (!key->empty()) scrubbed.body = scrub_key(reply->body, *key, facts.standin.empty() ? kKeyMark : facts.standin);

  // 15 and 16. The response value, and the revision the edit made.
  const Json response = response_value_of(scrubbed.body);

  // 17. The post report; a call sent again was reported when it first
  // went out.
  if (!again) {
    report_sent(state, hooked, scrubbed, response);
    if (facts.link && ok) record_created(state, request, facts, call, response);
    if (ok) report_effect(state, service, facts, call, response);
  }

  // 22. The reply.
  write_upstream_reply(stream, scrubbed, *key);
  return std::nullopt;
}

}  // namespace

void handle_broker_request(BrokerState& state, const BrokerRequest& request, BrokerStream& stream) {
  std::string service;
  if (auto refusal = run_request(state, request, stream, service)) {
    ShapedRefusal shaped = shape_refusal(service, {refusal->status, std::move(refusal->body)});
    write_sorted_reply(stream, shaped.status, std::move(shaped.body));
  }
}

std::string next_tool_call_id() {
  const std::uint64_t n = tool_call_counter.fetch_add(1);
  return "broker-" + std::to_string(unix_millis()) + "-" + std::to_string(n);
}

void record_owned(BrokerState& state, const ConnectionLink& link, std::string_view tool_name,
                  const Json& response) {
  if (tool_name.ends_with("__create_document")) {
    const Json* id = response.is_object() ? response.find("documentId") : nullptr;
    if (id && id->is_string()) state.owned.add(link.connection_id, std::string(kOwnedDocPrefix) + id->as_string());
  }
  if (tool_name.ends_with("__create_draft")) {
    const Json* id = response.is_object() ? response.find("id") : nullptr;
    if (id && id->is_string()) state.owned.add(link.connection_id, id->as_string());
  }
}

}  // namespace korva
