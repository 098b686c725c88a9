#pragma once
// The ways a link's thread changes its shared status, each a fixed set of
// fields, and the cell that holds the status under its lock.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/relay/phone_link.hpp"

namespace korva {

// One change of the status; the fields not named by its kind are not read.
struct PhoneStatusUpdate {
  enum class Kind {
    PairedAtStart,          // device, passkey
    PairingResumedAtStart,  //
    GoneFlagSeenAtStart,    //
    PairingOffered,         // link, svg, terminal, expires
    PairingCompleted,       //
    PairingError,           // error
    PairingExpired,         //
    Unpaired,               //
    GoneAtRelay,            //
    RefusedByPhone,         // limit
    HelloReceived,          // device
    PasskeyRegistered,      //
  };
  Kind kind;
  std::string link;
  std::string svg;
  std::string terminal;
  std::int64_t expires = 0;
  std::string error;
  bool device = false;
  bool passkey = false;
  std::int64_t limit = 0;
};

// The error text of a pairing that ran out of time.
inline constexpr std::string_view kPairingExpiredText = "the pairing code expired";

// Applies one update to the status, touching only the fields its row names.
void apply_phone_status_update(PhoneStatus& status, const PhoneStatusUpdate& update);

// The status shared between a link's thread and the routes.
class PhoneStatusCell {
 public:
  void apply(const PhoneStatusUpdate& update) {
    std::lock_guard lock(mutex_);
    apply_phone_status_update(status_, update);
  }
  PhoneStatus clone() const {
    std::lock_guard lock(mutex_);
    return status_;
  }

 private:
  mutable std::mutex mutex_;
  PhoneStatus status_;
};

}  // namespace korva
