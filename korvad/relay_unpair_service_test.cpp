// Service tests of the relay-unpair queue in the running service: the
// start-up prune and worker, and the owner's unpair route, against the
// loopback test relay.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "core/platform/clock.hpp"
#include "core/relay/relay_unpair.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/ledger_reading.hpp"
#include "testing/relay/test_relay.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::RelayRoute;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;
using korva::testing::TestRelay;

const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;

// As strings these sort kOldMb, kLaterMb, kLinkMb, kFreshMb, the order the last list comparison
// relies on.
const std::string kOldMb = "0ld0ld0ld0ld0ld0ld0ld0ld0ld0ld00";
const std::string kFreshMb = "f1e2d3c4b5a6978877665544332211f0";
const std::string kLaterMb = "1a2b3c4d5e6f708192a3b4c5d6e7f801";
const std::string kLinkMb = "99887766554433221100ffeeddccbbaa";

// One fill value stands for a whole seed, so the same number gives the same key pair again
// wherever it is needed.
ed25519::Seed seed_of(std::uint8_t fill) {
  ed25519::Seed seed{};
  seed.fill(fill);
  return seed;
}

// The mailboxes whose signed unpair the relay received.
std::vector<std::string> signed_unpairs(const TestRelay& relay) {
  std::vector<std::string> ids;
  for (const auto& record : relay.requests()) {
    // A request with a bad signature or a body is left out, and a repeated one is listed twice, so
    // comparing whole lists also catches duplicates.
    if (record.route == RelayRoute::Unpair && record.sig_ok && record.body.empty()) ids.push_back(record.mailbox);
  }
  return ids;
}

TEST(RelayUnpairServiceTest, StartUpPrunesAndSendsAndTheRouteQueues) {
  TestRelay relay;
  TempDir home;
  build_data_folder(home.path());
  const std::filesystem::path queue_file = relay_unpair_json_path(home.path());
  const std::int64_t now = unix_now();
  // Registered under the public half of the seed queued below, so the relay can check the
  // signature.
  relay.add_mailbox(kFreshMb, ed25519::public_key_from_seed(seed_of(2)));
  // 31 days is 2,678,400 seconds, old enough to be given up at start-up; the entry from 60 seconds
  // ago must still be sent.
  save_relay_unpair_queue(home.path(), {{relay.address(), kOldMb, seed_of(1), now - 31 * 86'400},
                                        {relay.address(), kFreshMb, seed_of(2), now - 60}});
  {
    ServiceProcess service(kKorvad, home.path());
    ASSERT_TRUE(service.wait_ready()) << service.err_text();
    // The file goes away once no entry is left, so its absence shows that both were dealt with.
    ASSERT_TRUE(service.wait_until([&] { return !std::filesystem::exists(queue_file); }));
    EXPECT_EQ(signed_unpairs(relay), std::vector<std::string>{kFreshMb});
    EXPECT_TRUE(relay.mailbox(kFreshMb)->removed);
  }
  // The mailbox given up leaves one entry here; the one delivered leaves none.
  const auto bodies = testing::ledger_bodies(home.path(), "phone");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(canonical_json(bodies[0]), R"({"mailbox":")" + kOldMb + R"(","step":"unpair_gave_up"})");

  // With the relay down the entry stays, the file as it was.
  relay.add_mailbox(kLaterMb, ed25519::public_key_from_seed(seed_of(3)));
  relay.add_mailbox(kLinkMb, ed25519::public_key_from_seed(seed_of(4)));
  save_relay_unpair_queue(home.path(), {{relay.address(), kLaterMb, seed_of(3), unix_now() - 5}});
  const std::string queued_text = read_file_text(queue_file).value();
  // Down before the service starts, so the start-up worker cannot deliver.
  relay.go_down();
  ServiceProcess service(kKorvad, home.path());
  ASSERT_TRUE(service.wait_ready()) << service.err_text();
  // A missing file reads as empty text, so an entry dropped too early fails here as well.
  EXPECT_EQ(read_file_text(queue_file).value_or(""), queued_text);

  // Back up: the owner's unpair queues the paired link's mailbox and starts
  // a worker that sends it and the one left over.
  relay.come_back();
  {
    // The block closes the stream, so the whole link is written before the route is called. Its
    // seed matches the key registered for kLinkMb.
    std::ofstream link(home / "relay.json");
    link << R"({"state":"paired","relay":")" << relay.address() << R"(","mb":")" << kLinkMb << R"(","sig_seed":")"
         << hex_lower(seed_of(4)) << R"("})";
  }
  const auto reply = service.post("/v1/phone/unpair", "{}", service.owner_token());
  EXPECT_EQ(reply.status, 200);
  ASSERT_TRUE(service.wait_until([&] { return !std::filesystem::exists(queue_file); }));
  auto sent = signed_unpairs(relay);
  std::sort(sent.begin(), sent.end());
  // The relay still holds its record from the first service, hence kFreshMb; sorting makes the
  // sending order irrelevant.
  EXPECT_EQ(sent, (std::vector<std::string>{kLaterMb, kLinkMb, kFreshMb}));
  EXPECT_TRUE(relay.mailbox(kLaterMb)->removed);
  EXPECT_TRUE(relay.mailbox(kLinkMb)->removed);
}

}  // namespace
}  // namespace korva
