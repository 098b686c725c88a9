/*
 * Runs each kind of status update against a known starting status and compares the outcome with
 * one edited by hand. Each table row holds the start, the update and a function that makes the
 * expected edits on a second copy, so a field that changes without being listed fails the row just
 * like one that should have changed. A second test fixes what a new cell hands out.
 */
#include "core/relay/phone_status.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace korva {
namespace {

using Kind = PhoneStatusUpdate::Kind;

// A status with every field set, so each row shows what it keeps.
PhoneStatus busy() {
  PhoneStatus status;
  status.state = "paired";
  status.link = "L";
  status.svg = "S";
  status.terminal = "T";
  status.error = "E";
  // The 99 here and the 400 in the offer row differ, so a kept value cannot pass for a new one;
  // the refused limits 3 and 2 differ for the same reason.
  status.expires = 99;
  status.device = true;
  status.passkey = true;
  status.refused_limit = 3;
  status.gone_at_relay = true;
  return status;
}

TEST(PhoneStatusTest, EveryUpdateChangesExactlyItsRow) {
  struct Row {
    const char* name;
    PhoneStatusUpdate update;
    PhoneStatus before;
    std::function<void(PhoneStatus&)> expect;  // applied to `before`
  };
  // Used where an update only raises a flag: busy() has those flags up already, so an update that
  // did nothing would pass there.
  PhoneStatus plain;  // new: "none", nothing set
  const std::vector<Row> rows = {
      {"paired at start", {.kind = Kind::PairedAtStart, .device = false, .passkey = true}, busy(),
       [](PhoneStatus& s) { s.state = "paired"; s.device = false; s.passkey = true; }},
      {"pairing resumed at start", {.kind = Kind::PairingResumedAtStart}, busy(),
       [](PhoneStatus& s) { s.state = "pairing"; }},
      {"gone flag seen at start", {.kind = Kind::GoneFlagSeenAtStart}, plain,
       [](PhoneStatus& s) { s.gone_at_relay = true; }},
      {"pairing offered", {.kind = Kind::PairingOffered, .link = "l2", .svg = "s2", .terminal = "t2", .expires = 400},
       busy(),
       [](PhoneStatus& s) {
         s.state = "pairing"; s.link = "l2"; s.svg = "s2"; s.terminal = "t2"; s.error.reset(); s.expires = 400;
         s.device = false; s.passkey = false; s.gone_at_relay = false;  // refused_limit kept
       }},
      {"pairing completed", {.kind = Kind::PairingCompleted}, busy(),
       [](PhoneStatus& s) { s.state = "paired"; s.link.reset(); s.svg.reset(); s.terminal.reset(); }},
      {"pairing error", {.kind = Kind::PairingError, .error = "relay status 503"}, busy(),
       [](PhoneStatus& s) { s.error = "relay status 503"; }},
      {"pairing expired", {.kind = Kind::PairingExpired}, busy(),
       [](PhoneStatus& s) {
         // The whole status is replaced first and the error set after it; the other way round the
         // assignment would wipe the text.
         s = PhoneStatus{};
         s.error = "the pairing code expired";
       }},
      {"unpaired", {.kind = Kind::Unpaired}, busy(), [](PhoneStatus& s) { s = PhoneStatus{}; }},
      {"gone at relay", {.kind = Kind::GoneAtRelay}, busy(),
       [](PhoneStatus& s) {
         s = PhoneStatus{};
         s.gone_at_relay = true;
       }},
      {"refused by the phone", {.kind = Kind::RefusedByPhone, .limit = 2}, busy(),
       [](PhoneStatus& s) {
         s = PhoneStatus{};
         // The 2 in the text is the update's limit, which is also stored as a number.
         s.error = "This phone already answers for 2 devices.";
         s.refused_limit = 2;
       }},
      {"hello received", {.kind = Kind::HelloReceived, .device = true}, plain, [](PhoneStatus& s) { s.device = true; }},
      {"passkey registered", {.kind = Kind::PasskeyRegistered}, plain, [](PhoneStatus& s) { s.passkey = true; }},
  };
  for (const Row& row : rows) {
    PhoneStatus got = row.before;
    apply_phone_status_update(got, row.update);
    PhoneStatus want = row.before;
    row.expect(want);
    EXPECT_EQ(got, want) << row.name;
  }
}

TEST(PhoneStatusTest, NewStatusIsNoneWithNothingSet) {
  // The cell is a temporary, but clone() returns a copy, so the status outlives it.
  const PhoneStatus status = PhoneStatusCell().clone();
  EXPECT_EQ(status.state, "none");
  // Presence is what counts for the texts: even a held empty string would fail here.
  EXPECT_FALSE(status.link || status.svg || status.terminal || status.error || status.refused_limit);
  EXPECT_EQ(status.expires, 0);
  EXPECT_FALSE(status.device || status.passkey || status.gone_at_relay);
}

}  // namespace
}  // namespace korva
