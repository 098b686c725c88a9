/*
 * Turns an effect handle such as "kraken-order:OABC" into one upstream request and reads the
 * answer as a cancel outcome. cancel_effect tries the exchange-order branch first and goes on to
 * the fixed services' handles when that branch returns no value. An exchange order's outcome goes
 * into the shared cancel_results map, which effect_status reads before it asks a service anything.
 * A fixed service's cancel is not recorded, so its status is asked for afresh on each call. The
 * cancel_results mutex is held for the map access and released before any request goes out.
 */
#include "core/broker/broker_cancel.hpp"

#include "core/broker/exchanges/profile_registry.hpp"
#include "core/broker/services/fixed_service.hpp"
#include "core/broker/transport/upstream.hpp"
#include "core/foundation/json_read.hpp"

namespace korva {
namespace {

constexpr std::string_view kNoWay = "no way to cancel this";
constexpr std::string_view kNoKey = "no key";
constexpr std::string_view kOrderSuffix = "-order";
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kForm = "application/x-www-form-urlencoded";

bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

// The reply body as JSON; a body that is not JSON counts as null.
Json reply_json(const UpstreamReply& reply) {
  auto parsed = parse_json(utf8_lossy(reply.body));
  return parsed ? std::move(*parsed) : Json();
}

// A later outcome replaces the earlier one for the same handle, so an order whose first cancel was
// refused turns from InForce to Undone once a retry is accepted.
void record(BrokerState& state, std::string_view handle, CancelStatus status) {
  std::lock_guard lock(state.cancel_results.mutex);
  state.cancel_results.by_handle.insert_or_assign(std::string(handle), status);
}

}  // namespace

// vault_name_ is built from the member service_, because the parameter has been moved from by
// then. Members are initialised in declaration order, so service_ must stay declared before
// vault_name_.
BrokerCancelProvider::BrokerCancelProvider(std::string service, std::shared_ptr<BrokerState> state)
    : service_(std::move(service)), vault_name_(service_ + "-main"), state_(std::move(state)) {}

// The two layers of the result mean different things: no value lets cancel_effect try the other
// kinds of handle, while an error inside a value ends the cancel with that text.
std::optional<std::expected<void, std::string>> BrokerCancelProvider::cancel_exchange_order(std::string_view handle,
                                                                                            std::uint64_t now_ms) {
  const std::size_t colon = handle.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view kind = handle.substr(0, colon);
  if (!kind.ends_with(kOrderSuffix)) return std::nullopt;
  // "kraken-order" has 12 characters and the suffix 6, so the first 6, "kraken", are the profile
  // id.
  const std::string_view profile_id = kind.substr(0, kind.size() - kOrderSuffix.size());
  // An order of another exchange is not this service's to cancel: its
  // request would go to this service's address with this service's key.
  if (profile_id != service_) return std::nullopt;
  const auto profile = lookup_profile(profile_id);
  if (!profile || !profile->cancel) return std::nullopt;
  const Cancel& section = *profile->cancel;

  std::vector<std::string> values;
  std::string_view rest = handle.substr(colon + 1);
  // Empty parts are kept: "BTC-USDT:123" gives two values, and an empty rest gives one empty
  // value, which the checks below then judge.
  for (;;) {
    const std::size_t next = rest.find(':');
    values.emplace_back(rest.substr(0, next));
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
  if (values.size() != section.handle.size()) return std::nullopt;
  // The values are written into the request's path and body, so each is checked before a template
  // is filled.
  for (const std::string& value : values) {
    if (!is_handle_value(value)) return std::nullopt;
  }

  const std::string& m = section.request.method;
  // Any other method text, a lower-case "post" included, is sent as GET.
  const std::string method = m == "POST" || m == "DELETE" || m == "PUT" ? m : "GET";
  auto path = fill_cancel_template(now_ms, values, section.request.path);
  auto body = fill_cancel_template(now_ms, values, section.request.body);
  if (!path || !body) return std::nullopt;
  const std::string_view content_type = section.request.content_type == kForm ? kForm : kJson;

  // From here on a failure is an error and not an empty result, since the handle is known to be
  // this service's order.
  const std::optional<std::string> key = vault_secret(*state_, vault_name_);
  if (!key) return std::unexpected(std::string(kNoKey));
  auto reply = send_upstream(*state_, service_, method, *path, *key, *body, content_type);
  // Nothing is recorded when no reply came, so an earlier record stands.
  if (!reply) return std::unexpected(reply.error());
  // A 2xx status alone is not enough, because an exchange can answer 200 with an error in the
  // body; the profile's ok tests must hold too.
  if (is_2xx(reply->status) && cancel_ok_holds(section.ok, reply_json(*reply))) {
    record(*state_, handle, CancelStatus::Undone);
    // Spelled out because a bare {} would make an empty optional, which cancel_effect would read
    // as "not an exchange order".
    return std::expected<void, std::string>();
  }
  record(*state_, handle, CancelStatus::InForce);
  return std::unexpected("exchange said " + std::to_string(reply->status) + ": " + utf8_lossy(reply->body));
}

std::expected<void, std::string> BrokerCancelProvider::cancel_effect(std::string_view handle) {
  const std::uint64_t now_ms = unix_millis();
  if (auto exchange = cancel_exchange_order(handle, now_ms)) return *exchange;

  // A service handle, only for the service it names.
  const std::optional<std::string_view> owner = undo_handle_service(handle);
  const std::optional<CancelRequest> request =
      owner && *owner == service_ ? cancel_request_for_handle(handle) : std::nullopt;
  if (!request) return std::unexpected(std::string(kNoWay));
  const std::optional<std::string> key = vault_secret(*state_, vault_name_);
  if (!key) return std::unexpected(std::string(kNoKey));
  // The payment and advertising services take form bodies; the file
  // service's permission delete carries none.
  const bool pause = handle.starts_with("meta-pause:");
  const FixedServiceRow* fixed = find_fixed_service(service_);
  const bool form = fixed != nullptr && fixed->form_bodies;
  auto reply = send_upstream(*state_, service_, request->method, request->path, *key,
                             pause ? "status=PAUSED" : "", form ? kForm : kJson);
  if (!reply) return std::unexpected(reply.error());
  // 404 counts as success, since what was to be cancelled is already gone.
  if (is_2xx(reply->status) || reply->status == 404) return {};
  return std::unexpected("provider said " + std::to_string(reply->status));
}

CancelStatus BrokerCancelProvider::effect_status(std::string_view handle) {
  {
    // The block ends the lock before the vault lookup and the request, so a slow service does not
    // hold up others that need the map.
    std::lock_guard lock(state_->cancel_results.mutex);
    const auto found = state_->cancel_results.by_handle.find(handle);
    if (found != state_->cancel_results.by_handle.end() && found->second != CancelStatus::CannotTell) {
      return found->second;
    }
  }
  const std::optional<std::string_view> owner = undo_handle_service(handle);
  const std::optional<std::string> path =
      owner && *owner == service_ ? status_path_for_handle(handle) : std::nullopt;
  if (!path) return CancelStatus::CannotTell;
  const std::optional<std::string> key = vault_secret(*state_, vault_name_);
  if (!key) return CancelStatus::CannotTell;
  auto reply = send_upstream(*state_, service_, "GET", *path, *key, "", kJson);
  if (!reply) return CancelStatus::CannotTell;
  if (reply->status == 404) return CancelStatus::Undone;
  if (!is_2xx(reply->status)) return CancelStatus::CannotTell;
  const std::optional<std::string_view> undone = undone_status_text(handle);
  if (!undone) return CancelStatus::InForce;  // a permission that still answers is still there
  // A 2xx reply whose status is missing, not a string or another text counts as still in force; a
  // body that is not JSON ends the same way.
  const Json body = reply_json(*reply);
  const Json* status = json_member(body, "status");
  return status != nullptr && status->is_string() && status->as_string() == *undone ? CancelStatus::Undone
                                                                                     : CancelStatus::InForce;
}

void BrokerCancelProvider::revoke_standins() {
  // Only the main thread ever holds both locks, and always in this order.
  std::lock_guard standins(state_->standins.mutex);
  std::lock_guard links(state_->links.mutex);
  // The service is kept under the revoked key, so a later call with that key can be told it was
  // revoked and not merely that it is unknown. This must run before the entries are cleared.
  for (const auto& [standin, entry] : state_->standins.entries) state_->standins.revoked.insert_or_assign(standin, entry.service);
  state_->standins.entries.clear();
  state_->links.by_standin.clear();
}

CancelConfirmation BrokerCancelProvider::confirm_cancelled(std::string_view handle) {
  switch (effect_status(handle)) {
    case CancelStatus::Undone: return CancelConfirmation::Yes;
    case CancelStatus::InForce: return CancelConfirmation::No;
    case CancelStatus::CannotTell: break;
  }
  return CancelConfirmation::Unknown;
}

}  // namespace korva
