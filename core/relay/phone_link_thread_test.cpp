/*
 * Runs a phone link against a test relay and scripted phones, with no thread for the link. The
 * fixture hands the runner a clock, random bytes and an unpair worker of its own. A test sends a
 * command through the handle, runs single passes and then checks the outcome in the runner's
 * state, the status, the saved file and the requests the relay recorded. pass() gives true when it
 * took a command and false when it polled or had nothing to do. The link's clock and the relay's
 * clock are moved separately.
 */
#include "core/relay/phone_link_thread.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core/foundation/files.hpp"
#include "core/foundation/json_read.hpp"
#include "core/platform/clock.hpp"
#include "core/relay/pairing.hpp"
#include "core/relay/relay_unpair.hpp"
#include "testing/relay/scripted_phone.hpp"
#include "testing/relay/test_relay.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using testing::CandidateForm;
using testing::RelayReplyOverride;
using testing::RelayRoute;
using testing::ScriptedPhone;
using testing::ScriptedPhoneKnobs;
using testing::TestRelay;

constexpr std::int64_t kNow = 1'750'000'000;

// Takes exactly 64 hex digits; more would be copied past the end of the array.
Key32 key_of(std::string_view hex) {
  const Bytes bytes = hex_decode(hex).value();
  Key32 key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

std::string file_text(const std::filesystem::path& path) { return read_file_text(path).value_or("<missing>"); }

// One link in this process: the runner's passes are run by the test with
// its own clock, its own random bytes and an unpair worker that sends at
// once on the test's thread.
class PhoneLinkTest : public ::testing::Test {
 protected:
  // Requests are signed with the link's time, so the relay starts at the same time. A test that
  // moves now_ and then expects a request moves the relay's clock too.
  PhoneLinkTest() { relay_.set_clock(kNow); }

  PhoneLinkEnv env() {
    PhoneLinkEnv env;
    env.now = [this] { return now_; };
    // The interval clock follows now_ too, so one assignment moves both clocks of the link.
    env.mono = [this] { return MonoTime(std::chrono::seconds(now_)); };
    env.random = [this](std::size_t n) {
      Bytes out(n);
      // Repeatable bytes that differ from draw to draw: the first draw gives 1, 8, 15 and so on,
      // the second starts at 32. Different mailboxes and keys for successive offers rest on this;
      // the values would repeat from draw 256 on.
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(draws_ * 31 + i * 7 + 1);
      ++draws_;
      return out;
    };
    env.start_unpair_worker = [](const std::filesystem::path& data_dir) { relay_unpair_worker(data_dir); };
    return env;
  }

  // Each call builds a new runner and a new status over the same folder, so a second call stands
  // for a restart of the process.
  void start_link() {
    parts_ = make_phone_link(dir_.path(), env());
    parts_.runner->start();
  }
  PhoneLink& link() { return *parts_.handle.link; }
  PhoneLinkRunner& runner() { return *parts_.runner; }
  PhoneStatus status() { return link().clone_status(); }

  // Sends a Pair command, runs the pass that takes it, gives the reply.
  PairAnswer pair(const std::string& relay, std::optional<std::string> host = std::nullopt) {
    PairChannel channel = make_pair_channel();
    EXPECT_TRUE(link().send_pair(relay, std::move(host), std::move(channel.sender)));
    EXPECT_TRUE(runner().pass());
    // The pass ran on this thread and has already replied, so no waiting is needed; a missing
    // reply becomes an error text.
    return channel.receiver.wait_for(std::chrono::milliseconds(0)).value_or(std::string("no reply"));
  }
  PairOffer offer(std::optional<std::string> host = std::nullopt) {
    PairAnswer answer = pair(relay_.address(), std::move(host));
    if (const auto* text = std::get_if<std::string>(&answer)) ADD_FAILURE() << *text;
    return std::get_if<PairOffer>(&answer) ? std::get<PairOffer>(answer) : PairOffer{};
  }
  const LinkPairing& pairing() { return std::get<LinkPairing>(runner().state()); }
  std::vector<testing::RelayRecord> requests_of(RelayRoute route) const {
    std::vector<testing::RelayRecord> out;
    for (auto& record : relay_.requests()) {
      if (record.route == route) out.push_back(record);
    }
    return out;
  }
  // Posts the phone's candidate to the test relay.
  void post(ScriptedPhone& phone, const std::string& link) {
    const auto posted = phone.pair(link, relay_.address());
    ASSERT_TRUE(posted) << posted.error();
  }

  std::int64_t now_ = kNow;
  int draws_ = 0;
  testing::TempDir dir_;
  TestRelay relay_;
  // Declared last and so destroyed first, while the folder, the relay and the clock the runner
  // uses still exist.
  PhoneLinkParts parts_;
};

TEST_F(PhoneLinkTest, PairsAPhoneThroughTheHostsPage) {
  start_link();
  // The host's trailing slash must not show up as a double slash in the link, and the port must
  // stay.
  const PairOffer got = offer("https://relay.example.com:8443/");
  // After v1 come the mailbox name, the code and two public keys. The code is 22 characters
  // because 16 bytes are 128 bits at 6 bits a character, without padding.
  const std::regex form(
      "https://relay\\.example\\.com:8443/korva/app/pair/#v1\\.[0-9a-f]{32}\\.[A-Za-z0-9_-]{22}\\.[0-9a-f]{64}\\."
      "[0-9a-f]{64}");
  EXPECT_TRUE(std::regex_match(got.link, form)) << got.link;
  EXPECT_EQ(got.expires, kNow + 300);
  const PhoneStatus offered = status();
  EXPECT_EQ(offered.state, "pairing");
  EXPECT_EQ(offered.link, got.link);
  EXPECT_EQ(offered.svg, got.svg);
  EXPECT_EQ(offered.terminal, got.terminal);
  EXPECT_EQ(offered.expires, kNow + 300);
  const LinkPairing saved = std::get<LinkPairing>(load_phone_link_state(dir_.path()));
  EXPECT_EQ(saved.relay, relay_.address());
  EXPECT_EQ(saved.started, kNow);
  EXPECT_TRUE(got.link.find(saved.mb + "." + saved.code + ".") != std::string::npos);
  const auto registered = requests_of(RelayRoute::Register);
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_TRUE(registered[0].sig_ok);

  // Nothing waits yet: the pass polls and stays quiet.
  EXPECT_FALSE(runner().pass());
  EXPECT_EQ(status().error, std::nullopt);

  ScriptedPhone phone;
  post(phone, got.link);
  now_ += 10;
  relay_.set_clock(now_);
  EXPECT_FALSE(runner().pass());
  const auto& paired = std::get<LinkPaired>(runner().state());
  EXPECT_EQ(paired.rp_id, "relay.example.com");
  EXPECT_EQ(paired.origin, "https://relay.example.com:8443");
  EXPECT_EQ(paired.d2p, phone.d2p());
  EXPECT_EQ(paired.p2d, phone.p2d());
  EXPECT_EQ(paired.pair, phone.pair_key());
  EXPECT_EQ(paired.last_post, now_);
  EXPECT_EQ(load_phone_link_state(dir_.path()), runner().state());
  EXPECT_EQ(relay_.mailbox(saved.mb)->phone_keys, std::vector<std::string>{phone.phone_sig_hex()});
  const PhoneStatus done = status();
  EXPECT_EQ(done.state, "paired");
  // The link and its drawings go once a phone has paired, while the expiry time stays as it was.
  EXPECT_FALSE(done.link || done.svg || done.terminal);
  EXPECT_EQ(done.expires, kNow + 300);
  // The phone posts its candidate itself, so that request is exempt from the check of the link's
  // signature.
  for (const auto& record : relay_.requests()) EXPECT_TRUE(record.sig_ok || record.route == RelayRoute::PhonePair);
}

TEST_F(PhoneLinkTest, PairingKeyVectorOnBothSides) {
  // Fixed keys with fixed expected results pin the derivation: a change in how its inputs are
  // combined would break pairing with phones that still use the former rule.
  const Key32 alice = key_of("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key32 bob_public = key_of("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string mb = "00112233445566778899aabbccddeeff";
  const std::string code = "AAECAwQFBgcICQoLDA0ODw";
  const auto secret = x25519::shared_secret(alice, bob_public).value();
  const LinkKeys keys = derive_link_keys(secret, base64_decode_any(code).value());
  EXPECT_EQ(hex_lower(keys.d2p), "376975fd74a2c86eea9f306dfc9960198f9c61dbfdb383871eb239a47e5c4e28");
  EXPECT_EQ(hex_lower(keys.p2d), "c8386616b06e00be02876e5521a5df4336b900dc62f219c827a92aa69be4ce91");
  EXPECT_EQ(hex_lower(keys.pair), "825672d73caf1bd4966ca58a0b211ef966e4305bda1ea350a5307a0cc24ae34e");
  const std::string phone_dh = hex_lower(bob_public);
  EXPECT_EQ(pair_proof_text(mb, phone_dh, "phone-sig-1"), "pair|" + mb + "|" + phone_dh + "|phone-sig-1");
  // pair_proof takes the hex text of the key, not its bytes, and the result must match what the
  // phone computes below.
  EXPECT_EQ(hex_lower(pair_proof(keys.pair, mb, phone_dh, "phone-sig-1")),
            "1c1b0ccae2577670e8f8aab97eff8bea6431ea6a5ce5a83d1eef67e279fd987d");

  // The phone, with Bob's private key, reads a link carrying Alice's key.
  ScriptedPhone phone(key_of("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"), Key32{});
  const std::string link = pairing_link("http://localhost:8790", mb, code, x25519::public_key(alice),
                                        ed25519::public_key_from_seed(ed25519::Seed{}));
  ASSERT_TRUE(phone.take_link(link));
  // Equal keys show that the phone, working from its own private key and the public key in the
  // link, reaches the same result.
  EXPECT_EQ(phone.d2p(), keys.d2p);
  EXPECT_EQ(phone.p2d(), keys.p2d);
  EXPECT_EQ(phone.pair_key(), keys.pair);
  EXPECT_EQ(phone.phone_dh_hex(), phone_dh);
  EXPECT_EQ(phone.proof_hex("phone-sig-1"), "1c1b0ccae2577670e8f8aab97eff8bea6431ea6a5ce5a83d1eef67e279fd987d");
}

TEST_F(PhoneLinkTest, RpIdAndOriginComeFromSchemeHostAndPort) {
  // A path is cut off, a port stays only in the origin, and an address without a scheme is not
  // given one: "x.example:99" is its own origin. The empty base gives two empty texts.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"https://relay.example.com:8443", "relay.example.com", "https://relay.example.com:8443"},
      {"http://localhost:8790", "localhost", "http://localhost:8790"},
      {"https://x.example/app", "x.example", "https://x.example"},
      {"x.example:99", "x.example", "x.example:99"},
      {"", "", ""},
  };
  for (const auto& [base, rp_id, origin] : cases) {
    EXPECT_EQ(pair_rp_id(base), rp_id) << base;
    EXPECT_EQ(pair_origin(base), origin) << base;
  }
}

TEST_F(PhoneLinkTest, CandidateListsAndTheirOrder) {
  start_link();
  const PairOffer got = offer();
  const std::string box = pairing().mb;
  ScriptedPhone phone;
  ASSERT_TRUE(phone.take_link(got.link));
  auto candidate = parse_json(phone.candidate_body()).value();

  // `pairs` wins over `pair`, even when it is empty.
  Json both = Json::object();
  both.set("pairs", Json::array());
  both.set("pair", candidate);
  // A valid candidate sits in `pair`, so an unexpected fallback to it would pair the phone and
  // show up in both checks below.
  relay_.set_next_reply(RelayRoute::Pair, RelayReplyOverride{.body = canonical_json(both)});
  EXPECT_FALSE(runner().pass());
  EXPECT_TRUE(std::holds_alternative<LinkPairing>(runner().state()));
  EXPECT_TRUE(requests_of(RelayRoute::Peers).empty());

  // `pair` alone is a list of one.
  relay_.set_candidate_form(CandidateForm::Pair);
  post(phone, got.link);
  EXPECT_FALSE(runner().pass());
  EXPECT_TRUE(std::holds_alternative<LinkPaired>(runner().state()));
  EXPECT_EQ(relay_.mailbox(box)->phone_keys, std::vector<std::string>{phone.phone_sig_hex()});
}

TEST_F(PhoneLinkTest, BadCandidatesAreTurnedAwayAndTheNextOnePairs) {
  struct Case {
    const char* name;
    ScriptedPhoneKnobs knobs;
    std::optional<std::string> error;
  };
  // A wrong proof leaves no error in the status, while an unusable key does; both are rejected at
  // the relay.
  const std::vector<Case> cases = {
      {"wrong proof", {.wrong_proof = true}, std::nullopt},
      {"phoneDh of 31 bytes", {.short_dh = true}, "bad peer key"},
      {"all-zero phoneDh", {.zero_dh = true}, "bad peer key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    parts_ = make_phone_link(dir.path(), env());
    parts_.runner->start();
    const PairOffer got = offer();
    ScriptedPhone bad(c.knobs);
    ScriptedPhone good;
    // The bad candidate is posted first, so it has to be turned away before the good one is
    // reached in the same pass.
    post(bad, got.link);
    post(good, got.link);
    // The relay is shared by the cases, so its record already holds earlier rejections.
    const std::size_t rejects_before = requests_of(RelayRoute::PairReject).size();
    EXPECT_FALSE(runner().pass());
    const auto rejects = requests_of(RelayRoute::PairReject);
    ASSERT_EQ(rejects.size(), rejects_before + 1);
    EXPECT_EQ(rejects.back().body, "{\"phoneSig\":\"" + bad.phone_sig_hex() + "\"}");
    const auto* paired = std::get_if<LinkPaired>(&runner().state());
    ASSERT_NE(paired, nullptr);
    EXPECT_EQ(paired->d2p, good.d2p());
    // The error of the rejected candidate outlives the successful pairing.
    EXPECT_EQ(status().error, c.error);
    EXPECT_EQ(status().state, "paired");
  }
}

TEST_F(PhoneLinkTest, PairingStaysOpenFor300Seconds) {
  start_link();
  offer();
  // At exactly 300 seconds the pairing is still polled; one second later it is over. The relay's
  // clock is moved along because this pass still signs a request.
  now_ = kNow + 300;
  relay_.set_clock(now_);
  EXPECT_FALSE(runner().pass());
  EXPECT_EQ(requests_of(RelayRoute::Pair).size(), 1u);
  EXPECT_EQ(status().state, "pairing");

  now_ = kNow + 301;
  EXPECT_FALSE(runner().pass());
  // Still one poll: the expiry is noticed before a request is made, so the relay's clock can stay
  // behind here.
  EXPECT_EQ(requests_of(RelayRoute::Pair).size(), 1u);
  EXPECT_TRUE(std::holds_alternative<LinkUnpaired>(runner().state()));
  EXPECT_EQ(file_text(phone_link_state_path(dir_.path())), "{\n  \"state\": \"none\"\n}");
  // Comparing whole statuses also shows that the link, the drawings and the expiry time are gone.
  PhoneStatus expired;
  expired.error = "the pairing code expired";
  EXPECT_EQ(status(), expired);
}

TEST_F(PhoneLinkTest, RelayFailuresWhilePairing) {
  start_link();
  const PairOffer got = offer();
  relay_.set_next_reply(RelayRoute::Pair, RelayReplyOverride{.status = 503});
  EXPECT_FALSE(runner().pass());
  EXPECT_EQ(status().error, "relay status 503");

  ScriptedPhone phone;
  post(phone, got.link);
  // The candidate's proof is right and only its admission fails, so the state must stay pairing
  // for another try.
  relay_.set_next_reply(RelayRoute::Peers, RelayReplyOverride{.status = 500});
  EXPECT_FALSE(runner().pass());
  EXPECT_EQ(status().error, "the relay refused the phone key");
  EXPECT_EQ(status().state, "pairing");
  EXPECT_TRUE(std::holds_alternative<LinkPairing>(runner().state()));

  relay_.go_down();
  EXPECT_FALSE(runner().pass());
  EXPECT_TRUE(status().error->starts_with("connect: ")) << *status().error;
  relay_.come_back();

  // The candidate waited at the relay; the next pass pairs it.
  EXPECT_FALSE(runner().pass());
  EXPECT_TRUE(std::holds_alternative<LinkPaired>(runner().state()));
  // Pairing leaves the last error as it was.
  EXPECT_TRUE(status().error->starts_with("connect: "));
}

TEST_F(PhoneLinkTest, PairCommandWhilePairedKeepsTheOldLinkUntilTheRelayAgrees) {
  // The unpair worker signs with the process clock.
  ScopedTestClock clock(kNow);
  start_link();
  const PairOffer first = offer();
  ScriptedPhone phone;
  post(phone, first.link);
  EXPECT_FALSE(runner().pass());
  const LinkPaired old = std::get<LinkPaired>(runner().state());
  const std::string old_text = file_text(phone_link_state_path(dir_.path()));

  // A refused registration must leave the old link whole: same state, same file text, and no
  // unpair request.
  relay_.set_next_reply(RelayRoute::Register, RelayReplyOverride{.status = 500});
  EXPECT_EQ(pair(relay_.address()), PairAnswer(std::string("the relay refused (status 500)")));
  EXPECT_EQ(runner().state(), PhoneLinkState(old));
  EXPECT_EQ(file_text(phone_link_state_path(dir_.path())), old_text);
  EXPECT_EQ(status().state, "paired");
  EXPECT_TRUE(requests_of(RelayRoute::Unpair).empty());

  const PairOffer second = offer();
  EXPECT_NE(pairing().mb, old.mb);
  // The fixture's worker runs inside the same pass, so the old mailbox's request is already
  // recorded and the queue is empty again.
  const auto unpairs = requests_of(RelayRoute::Unpair);
  ASSERT_EQ(unpairs.size(), 1u);
  EXPECT_EQ(unpairs[0].mailbox, old.mb);
  EXPECT_TRUE(unpairs[0].sig_ok);
  EXPECT_TRUE(load_relay_unpair_queue(dir_.path()).empty());
  EXPECT_EQ(status().link, second.link);
}

TEST_F(PhoneLinkTest, PairCommandErrorsReplyAndChangeNothing) {
  start_link();
  // All three are turned down before a request is made or anything is saved. The last one counts
  // on KORVA_ALLOW_PLAIN_RELAY not being switched on in the environment of the test.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ftp://relay.example", "the relay address must start with https://"},
      {"https://relay.example/path", "the relay address must be scheme://host[:port] only"},
      {"http://relay.example", "plain http to relay.example is refused"},
  };
  for (const auto& [relay, start] : cases) {
    const PairAnswer answer = pair(relay);
    ASSERT_TRUE(std::holds_alternative<std::string>(answer)) << relay;
    EXPECT_TRUE(std::get<std::string>(answer).starts_with(start)) << std::get<std::string>(answer);
  }
  EXPECT_EQ(status(), PhoneStatus{});
  EXPECT_FALSE(std::filesystem::exists(phone_link_state_path(dir_.path())));
  EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(PhoneLinkTest, PairingIsOfferedWhenNobodyWaitsForTheReply) {
  start_link();
  {
    // Leaving the block destroys the receiving end before the pass runs, so the reply has nowhere
    // to go. The two slashes on the address must be stripped as well.
    PairChannel channel = make_pair_channel();
    ASSERT_TRUE(link().send_pair(relay_.address() + "//", std::nullopt, std::move(channel.sender)));
  }
  EXPECT_TRUE(runner().pass());
  EXPECT_EQ(status().state, "pairing");
  ASSERT_TRUE(status().link);
  EXPECT_TRUE(status().link->starts_with(relay_.address() + "/korva/app/pair/#v1.")) << *status().link;
  EXPECT_EQ(pairing().relay, relay_.address());
  EXPECT_TRUE(std::holds_alternative<LinkPairing>(load_phone_link_state(dir_.path())));
}

TEST_F(PhoneLinkTest, RestartWhilePairingResumesThePollWithoutTheDrawings) {
  start_link();
  const PairOffer got = offer("https://relay.example.com:8443");
  // The thread of a new process: same folder, new status.
  start_link();
  // The link, the drawings and the expiry time lived only in the old status, so a resumed pairing
  // shows just its state.
  PhoneStatus resumed;
  resumed.state = "pairing";
  EXPECT_EQ(status(), resumed);
  ScriptedPhone phone;
  post(phone, got.link);
  EXPECT_FALSE(runner().pass());
  const auto& paired = std::get<LinkPaired>(runner().state());
  // These come from the base address saved with the offer; the relay's own address would give
  // other values.
  EXPECT_EQ(paired.rp_id, "relay.example.com");
  EXPECT_EQ(paired.origin, "https://relay.example.com:8443");
}

TEST_F(PhoneLinkTest, StartFromTheSavedFile) {
  const std::string hex_a(64, 'a');
  // Left without its closing brace, so that a case can add fields before it ends the object.
  const std::string paired =
      R"({"state":"paired","relay":"http://127.0.0.1:1","mb":"m","d2p":")" + hex_a + R"(","p2d":")" + hex_a +
      R"(","pair":")" + hex_a + R"(","sig_seed":")" + hex_a + "\"";
  struct Case {
    const char* name;
    std::string text;
    PhoneStatus status;
    std::size_t state;
    bool file_kept;  // else {"state":"none"} was written
  };
  PhoneStatus none;
  PhoneStatus gone;
  gone.gone_at_relay = true;
  PhoneStatus paired_device;
  paired_device.state = "paired";
  paired_device.device = true;
  PhoneStatus paired_bare;
  paired_bare.state = "paired";
  PhoneStatus paired_passkey = paired_bare;
  paired_passkey.passkey = true;
  PhoneStatus resumed;
  resumed.state = "pairing";
  // Ends where the start time goes. With kNow - 300 the pairing is just open, with kNow - 301 it
  // is over.
  const std::string pairing_at = R"({"state":"pairing","relay":"http://127.0.0.1:1","mb":"m","code":"c","dh_secret":")" +
                                 hex_a + R"(","sig_seed":")" + hex_a + R"(","started":)";
  // A paired state with a damaged key loads as unpaired, but the file is left as it was; only the
  // expired pairing is written back.
  const std::vector<Case> cases = {
      {"no file", "", none, 0, true},
      {"gone flag", R"({"state":"none","gone_at_relay":true})", gone, 0, true},
      {"d2p of 62 characters", R"({"state":"paired","d2p":")" + hex_a.substr(2) + "\"}", none, 0, true},
      {"paired with device", paired + R"(,"device_pub":"dd"})", paired_device, 2, true},
      {"paired with null device", paired + R"(,"device_pub":null})", paired_bare, 2, true},
      {"paired with passkey", paired + R"(,"passkey":{"id":"i","publicKeySpki":"p","signCount":0}})",
       paired_passkey, 2, true},
      {"pairing 300 s old", pairing_at + std::to_string(kNow - 300) + "}", resumed, 1, true},
      {"pairing 301 s old", pairing_at + std::to_string(kNow - 301) + "}", none, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // An empty text means that no file is made, and value_or("") below makes that case compare
    // equal.
    if (!c.text.empty()) std::ofstream(phone_link_state_path(dir.path())) << c.text;
    parts_ = make_phone_link(dir.path(), env());
    parts_.runner->start();
    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(runner().state().index(), c.state);
    const std::string now_text = read_file_text(phone_link_state_path(dir.path())).value_or("");
    EXPECT_EQ(now_text, c.file_kept ? c.text : "{\n  \"state\": \"none\"\n}");
  }
}

TEST_F(PhoneLinkTest, UnpairDropsAPairingAndAsksAreKeptUnpaired) {
  start_link();
  offer();
  AskSummary ask{"a1", "h1", "consequential", Json::object()};
  // Three commands are queued at once and taken one per pass in the order sent, so the first pass
  // handles only the asks.
  ASSERT_TRUE(link().send_asks({ask}));
  ASSERT_TRUE(link().send_info(PhoneInfoCards{}));
  ASSERT_TRUE(link().send_unpair());
  EXPECT_TRUE(runner().pass());
  EXPECT_EQ(runner().current_asks().at("a1"), std::make_pair(std::string("h1"), std::string("consequential")));
  EXPECT_TRUE(runner().pass());
  EXPECT_TRUE(runner().pass());
  EXPECT_TRUE(std::holds_alternative<LinkUnpaired>(runner().state()));
  EXPECT_EQ(status(), PhoneStatus{});
  EXPECT_EQ(file_text(phone_link_state_path(dir_.path())), "{\n  \"state\": \"none\"\n}");
  // Unpairing clears what was shown on the phone but keeps the list of open asks.
  EXPECT_EQ(runner().current_asks().size(), 1u);
  EXPECT_EQ(runner().fast_refreshes(), kFastRefreshes);
  // A link with nothing to do polls nothing.
  const std::size_t before = relay_.requests().size();
  EXPECT_FALSE(runner().pass());
  EXPECT_EQ(relay_.requests().size(), before);
  EXPECT_FALSE(link().try_recv_event());
}

TEST_F(PhoneLinkTest, LinkFolderLeadsToItsDataFolder) {
  const std::filesystem::path data = "/data/korva";
  EXPECT_EQ(link_data_folder(data), data);
  // Two levels up from h1, with or without a separator at the end; under a parent of another name
  // the folder stands for itself.
  EXPECT_EQ(link_data_folder(data / "second-key" / "h1"), data);
  EXPECT_EQ(link_data_folder(data / "second-key" / "h1" / ""), data);
  EXPECT_EQ(link_data_folder(data / "other" / "h1"), data / "other" / "h1");

  // The holder's mailbox goes into the data folder's queue.
  const std::filesystem::path holder = dir_.path() / "second-key" / "h1";
  std::filesystem::create_directories(holder);
  std::vector<std::filesystem::path> started;
  PhoneLinkEnv e = env();
  // This worker only notes the folder, so the entry stays in the queue and can be checked.
  e.start_unpair_worker = [&](const std::filesystem::path& d) { started.push_back(d); };
  queue_link_unpair(holder, relay_.address(), "mb1", ed25519::Seed{}, e);
  ASSERT_EQ(load_relay_unpair_queue(dir_.path()).size(), 1u);
  EXPECT_EQ(load_relay_unpair_queue(dir_.path())[0].since, kNow);
  EXPECT_EQ(started, std::vector<std::filesystem::path>{dir_.path()});
}

TEST_F(PhoneLinkTest, ScriptedPhoneReadsOnlyWellFormedLinks) {
  const std::string good =
      "http://h/korva/app/pair/#v1.00112233445566778899aabbccddeeff.AAECAwQFBgcICQoLDA0ODw." + std::string(64, 'a') +
      "." + std::string(64, 'b');
  EXPECT_TRUE(testing::read_phone_pair_link(good));
  // In order: a wrong path, a mailbox name of 4 digits, a code of 21 characters, a surplus field
  // and upper-case key digits. Each differs from the good link in that one point.
  const std::vector<std::string> bad = {
      "http://h/pair/#v1.00112233445566778899aabbccddeeff.AAECAwQFBgcICQoLDA0ODw." + std::string(64, 'a') + "." +
          std::string(64, 'b'),
      "http://h/korva/app/pair/#v1.0011.AAECAwQFBgcICQoLDA0ODw." + std::string(64, 'a') + "." + std::string(64, 'b'),
      "http://h/korva/app/pair/#v1.00112233445566778899aabbccddeeff.AAECAwQFBgcICQoLDA0OD." + std::string(64, 'a') +
          "." + std::string(64, 'b'),
      good + ".x",
      "http://h/korva/app/pair/#v1.00112233445566778899aabbccddeeff.AAECAwQFBgcICQoLDA0ODw." + std::string(64, 'A') +
          "." + std::string(64, 'b'),
  };
  for (const std::string& link : bad) EXPECT_FALSE(testing::read_phone_pair_link(link)) << link;
}

}  // namespace
}  // namespace korva
