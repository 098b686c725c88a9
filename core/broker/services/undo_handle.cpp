/*
 * Turns a successful call into a short handle text, and later turns that text back into the
 * request that cancels the effect or the path that shows its state. Making a handle checks each
 * value before joining it with ":"; reading one splits and checks again, because the text alone
 * decides where the later request goes. Nothing is stored or sent here. A new kind has to be added
 * to the making, the reading and each lookup by kind.
 */
#include "core/broker/services/undo_handle.hpp"

#include "core/broker/exchanges/profile.hpp"
#include "core/broker/exchanges/profile_registry.hpp"
#include "core/broker/services/fixed_service.hpp"

namespace korva {
namespace {

// Keeps empty parts and returns at least one part even for empty text, so front() and segments[0]
// below exist. "a::b" gives "a", "" and "b". The parts are views into the caller's text.
std::vector<std::string_view> split_all(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// The request path's segments: the query dropped, "/" trimmed at both ends.
std::vector<std::string_view> path_segments(std::string_view path) {
  // Without a "?" find gives npos, and substr then keeps the whole path.
  path = path.substr(0, path.find('?'));
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  return split_all(path, '/');
}

// The reply's id as a handle value: a text, or a whole number as services
// sometimes send it.
std::optional<std::string> reply_id(const Json& reply) {
  const Json* id = json_member(reply, "id");
  if (id == nullptr || !(id->is_string() || id->is_integer())) return std::nullopt;
  std::optional<std::string> text = json_value_text(id);
  // The id ends up in a request path, so a reply cannot bring in "/", "?" or ":" through it.
  if (!text || !is_handle_value(*text)) return std::nullopt;
  return text;
}

// A service handle split into its kind and values, every value checked;
// none when the kind has another number of parts or a value fails.
struct ServiceHandle {
  // These views point into the handle text passed in, which has to outlive this struct.
  std::string_view kind;
  std::vector<std::string_view> values;
};

std::optional<ServiceHandle> read_service_handle(std::string_view handle) {
  std::vector<std::string_view> parts = split_all(handle, ':');
  ServiceHandle out{parts.front(), {}};
  std::size_t values = 0;
  if (out.kind == "drive-permission" || out.kind == "meta-pause") {
    values = 2;
  } else if (out.kind == "stripe-pi" || out.kind == "stripe-sub" || out.kind == "stripe-cs") {
    values = 1;
  } else {
    return std::nullopt;
  }
  // Checked before the values are indexed: "stripe-pi:a:b" has three parts where two are needed,
  // and is refused.
  if (parts.size() != values + 1) return std::nullopt;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (!is_handle_value(parts[i])) return std::nullopt;
  }
  // The same version rule as in undo_handle_for, applied again because this value becomes the
  // first segment of the path.
  if (out.kind == "meta-pause" && !parts[1].starts_with('v')) return std::nullopt;
  out.values.assign(parts.begin() + 1, parts.end());
  return out;
}

std::string joined(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (std::string_view piece : pieces) out += piece;
  return out;
}

}  // namespace

std::optional<std::string> undo_handle_for(std::string_view undo_kind, std::string_view request_path,
                                           const Json& reply) {
  // Each kind needs the reply's id, so a reply without a usable one gives no handle whatever the
  // kind.
  const std::optional<std::string> id = reply_id(reply);
  if (!id) return std::nullopt;
  const std::vector<std::string_view> segments = path_segments(request_path);
  if (undo_kind == kUndoDrivePermission) {
    // For "/drive/v3/files/f/permissions" the segments are drive, v3, files, f and permissions, so
    // index 3 is the file.
    if (segments.size() < 4 || !is_handle_value(segments[3])) return std::nullopt;
    return joined({"drive-permission:", segments[3], ":", *id});
  }
  if (undo_kind == kUndoMetaPause) {
    // A POST to "/v19.0/act_1/ads" answered with id 12 gives "meta-pause:v19.0:12"; the version is
    // kept so that the cancel uses the same one.
    if (!segments[0].starts_with('v') || !is_handle_value(segments[0])) return std::nullopt;
    return joined({"meta-pause:", segments[0], ":", *id});
  }
  if (undo_kind == kUndoStripePaymentIntent) return "stripe-pi:" + *id;
  if (undo_kind == kUndoStripeSubscription) return "stripe-sub:" + *id;
  if (undo_kind == kUndoStripeCheckout) return "stripe-cs:" + *id;
  return std::nullopt;
}

// Goes by the kind alone; the values are checked when a request or path is built.
std::optional<std::string_view> undo_handle_service(std::string_view handle) {
  const std::string_view kind = handle.substr(0, handle.find(':'));
  if (kind == "drive-permission") return service_name(FixedService::Drive);
  if (kind == "meta-pause") return service_name(FixedService::Meta);
  if (kind == "stripe-pi" || kind == "stripe-sub" || kind == "stripe-cs") return service_name(FixedService::Stripe);
  return std::nullopt;
}

std::optional<CancelRequest> cancel_request_for_handle(std::string_view handle) {
  const std::optional<ServiceHandle> read = read_service_handle(handle);
  if (!read) return std::nullopt;
  const auto& v = read->values;
  if (read->kind == "drive-permission") {
    return CancelRequest{"DELETE", joined({"/drive/v3/files/", v[0], "/permissions/", v[1]})};
  }
  // Only method and path are given here; the path names the object, not the change to make to it.
  if (read->kind == "meta-pause") return CancelRequest{"POST", joined({"/", v[0], "/", v[1]})};
  if (read->kind == "stripe-pi") return CancelRequest{"POST", joined({"/v1/payment_intents/", v[0], "/cancel"})};
  if (read->kind == "stripe-sub") return CancelRequest{"DELETE", joined({"/v1/subscriptions/", v[0]})};
  // Only "stripe-cs" is left, since read_service_handle lets no other kind through. A kind added
  // there without a branch above would end up here.
  return CancelRequest{"POST", joined({"/v1/checkout/sessions/", v[0], "/expire"})};
}

std::optional<std::string> status_path_for_handle(std::string_view handle) {
  const std::optional<ServiceHandle> read = read_service_handle(handle);
  if (!read) return std::nullopt;
  const auto& v = read->values;
  if (read->kind == "meta-pause") return joined({"/", v[0], "/", v[1], "?fields=status"});
  if (read->kind == "stripe-pi") return joined({"/v1/payment_intents/", v[0]});
  if (read->kind == "stripe-sub") return joined({"/v1/subscriptions/", v[0]});
  if (read->kind == "stripe-cs") return joined({"/v1/checkout/sessions/", v[0]});
  // Only "drive-permission" gets here, and its status is read at the same path that the cancel
  // deletes. The handle was read successfully above, so the request is present.
  return cancel_request_for_handle(handle)->path;
}

std::optional<std::string_view> undone_status_text(std::string_view handle) {
  const std::string_view kind = handle.substr(0, handle.find(':'));
  if (kind == "stripe-pi" || kind == "stripe-sub") return "canceled";
  if (kind == "stripe-cs") return "expired";
  if (kind == "meta-pause") return "PAUSED";
  return std::nullopt;
}

}  // namespace korva
