#pragma once
// Undo handles: the short texts that say how to take back a lasting effect
// of a brokered call (a file shared, a payment started, an ad launched, an
// exchange order placed). The pipeline makes one after a successful reply;
// the engine keeps it with the effect and hands it back to the service's
// cancel provider when the person presses stop.
//
// Every value in a handle is 1 to 80 ASCII letters, digits, "-", "_" or ".":
// the values are pasted into the path of a request that carries the real
// key, so one taken from a reply must never be able to move that request to
// another path of the service.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/json.hpp"

namespace korva {

// What a status check found; the numbers are those of the interface.
enum class CancelStatus : std::uint8_t { InForce = 0, Undone = 1, CannotTell = 2 };

// The service handles a call's undo kind gives (the exchange orders have
// their handle from cancel_handle_for).
inline constexpr std::string_view kUndoDrivePermission = "drive-permission";
inline constexpr std::string_view kUndoStripePaymentIntent = "stripe-payment-intent";
inline constexpr std::string_view kUndoStripeSubscription = "stripe-subscription";
inline constexpr std::string_view kUndoStripeCheckout = "stripe-checkout";
inline constexpr std::string_view kUndoMetaPause = "meta-pause";

// The handle of a call with this undo kind after a 2xx reply, from the
// request path (its query dropped, "/" trimmed at both ends, split at "/")
// and the reply's `id`: "drive-permission:<file>:<permission>",
// "stripe-pi:<id>", "stripe-sub:<id>", "stripe-cs:<id>",
// "meta-pause:<version>:<id>". None when a value is missing or not a
// handle value, when the meta version does not start with "v", or for any
// other undo kind.
std::optional<std::string> undo_handle_for(std::string_view undo_kind, std::string_view request_path,
                                           const Json& reply);

// The service a service handle belongs to ("drive", "stripe" or "meta");
// none for any other text.
std::optional<std::string_view> undo_handle_service(std::string_view handle);

struct CancelRequest {
  std::string method;
  std::string path;

  friend bool operator==(const CancelRequest&, const CancelRequest&) = default;
};

// The request that takes a service handle back; none for any other text, a
// handle with another number of parts or a value that is not a handle value.
std::optional<CancelRequest> cancel_request_for_handle(std::string_view handle);

// The path that reads whether the effect of a service handle is still
// there; none as for cancel_request_for_handle.
std::optional<std::string> status_path_for_handle(std::string_view handle);

// The text of the status member that says a service handle's effect was
// taken back ("canceled", "expired", "PAUSED"); none for a handle whose
// status is told by its status code alone.
std::optional<std::string_view> undone_status_text(std::string_view handle);

}  // namespace korva
