/*
 * Turns one update at a time into changes of the phone status. An update writes the fields its
 * kind names and leaves the others as earlier updates set them, so the result depends on their
 * order. Kinds that end a link share reset_to_none and then settle the error, the refused limit
 * and the gone flag themselves.
 */
#include "core/relay/phone_status.hpp"

namespace korva {
namespace {

// The fields that every ending of a link resets alike.
void reset_to_none(PhoneStatus& status) {
  // The error, refused_limit and gone_at_relay are left alone here because the endings differ in
  // them; a new ending has to set all three.
  status.state = "none";
  status.link.reset();
  status.svg.reset();
  status.terminal.reset();
  status.expires = 0;
  status.device = false;
  status.passkey = false;
}

}  // namespace

void apply_phone_status_update(PhoneStatus& status, const PhoneStatusUpdate& update) {
  using Kind = PhoneStatusUpdate::Kind;
  switch (update.kind) {
    case Kind::PairedAtStart:
      status.state = "paired";
      status.device = update.device;
      status.passkey = update.passkey;
      return;
    case Kind::PairingResumedAtStart:
      status.state = "pairing";
      return;
    case Kind::GoneFlagSeenAtStart:
      status.gone_at_relay = true;
      return;
    case Kind::PairingOffered:
      status.state = "pairing";
      status.link = update.link;
      status.svg = update.svg;
      status.terminal = update.terminal;
      status.error.reset();
      status.expires = update.expires;
      status.device = false;
      status.passkey = false;
      status.gone_at_relay = false;
      return;
    case Kind::PairingCompleted:
      status.state = "paired";
      status.link.reset();
      status.svg.reset();
      status.terminal.reset();
      return;
    case Kind::PairingError:
      // State, link and expiry stay, so an offer on show survives the error.
      status.error = update.error;
      return;
    case Kind::PairingExpired:
      reset_to_none(status);
      status.error = std::string(kPairingExpiredText);
      status.refused_limit.reset();
      status.gone_at_relay = false;
      return;
    case Kind::Unpaired:
      reset_to_none(status);
      status.error.reset();
      status.refused_limit.reset();
      status.gone_at_relay = false;
      return;
    case Kind::GoneAtRelay:
      reset_to_none(status);
      status.error.reset();
      status.refused_limit.reset();
      // The one difference from Unpaired.
      status.gone_at_relay = true;
      return;
    case Kind::RefusedByPhone:
      reset_to_none(status);
      status.error = "This phone already answers for " + std::to_string(update.limit) + " devices.";
      status.refused_limit = update.limit;
      status.gone_at_relay = false;
      return;
    case Kind::HelloReceived:
      // Can go back to false: a hello with another key clears it.
      status.device = update.device;
      return;
    case Kind::PasskeyRegistered:
      status.passkey = true;
      return;
  }
}

}  // namespace korva
