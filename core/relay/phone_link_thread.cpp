/*
 * Runs one phone link as a loop of passes over a state that is unpaired, pairing or paired. The
 * service's handle and the runner share only two channels and a status cell, so the state itself
 * needs no lock. A Pair command registers a new mailbox at the relay and offers a link; idle
 * passes then poll that mailbox until a candidate proves that it read the link, and the state
 * becomes paired. start() must come before the first pass, since it loads the saved state.
 */
#include "core/relay/phone_link_thread.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <thread>

#include "core/net/relay_address.hpp"
#include "core/foundation/fatal.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/x25519.hpp"
#include "core/platform/clock.hpp"
#include "core/platform/environment.hpp"
#include "core/platform/random.hpp"
#include "core/relay/pair_qr.hpp"
#include "core/relay/pairing.hpp"
#include "core/relay/relay_client.hpp"
#include "core/relay/relay_unpair.hpp"

namespace korva {
namespace {

constexpr std::string_view kBadPeerKey = "bad peer key";
constexpr std::string_view kBadCode = "bad code";
constexpr std::string_view kPeerRefused = "the relay refused the phone key";

// The face of a link whose thread runs elsewhere: commands go into its
// channel, events come out of the other, and the status is shared.
class ChannelPhoneLink : public PhoneLink {
 public:
  ChannelPhoneLink(ChannelSender<PhoneCommand> commands, ChannelReceiver<PhoneEvent> events,
                   std::shared_ptr<PhoneStatusCell> status)
      : commands_(std::move(commands)), events_(std::move(events)), status_(std::move(status)) {}

  bool send_pair(std::string relay, std::optional<std::string> host, PairReplySender reply) override {
    return send(phone_command::Pair{std::move(relay), std::move(host), std::move(reply)});
  }
  bool send_unpair() override { return send(phone_command::Unpair{}); }
  bool send_info(PhoneInfoCards cards) override { return send(phone_command::Info{std::move(cards)}); }
  bool send_asks(std::vector<AskSummary> asks) override { return send(phone_command::Asks{std::move(asks)}); }
  std::optional<PhoneEvent> try_recv_event() override { return events_.try_recv(); }
  PhoneStatus clone_status() const override { return status_->clone(); }

 private:
  bool send(PhoneCommand command) { return commands_.send(std::move(command)); }

  // Both ends are safe to use from several threads: the channel locks.
  ChannelSender<PhoneCommand> commands_;
  ChannelReceiver<PhoneEvent> events_;
  std::shared_ptr<PhoneStatusCell> status_;
};

// The size is checked before the copy: a longer answer would run past the array and a shorter one
// would leave zero bytes inside a key.
template <std::size_t N>
std::array<std::uint8_t, N> random_array(const PhoneLinkEnv& env) {
  const Bytes bytes = env.random(N);
  if (bytes.size() != N) fatal("random source");
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

std::string without_trailing_slashes(std::string text) {
  while (text.ends_with('/')) text.pop_back();
  return text;
}

std::string member_body(std::string_view key, std::string_view value) {
  Json body = Json::object();
  body.set(key, value);
  return canonical_json(body);
}

// The candidates of a poll reply: `pairs` when it is a list, else `pair` as
// a list of one when it is an object; the elements that are objects.
std::vector<Json> pairing_candidates(const Json& body) {
  // An empty `pairs` list still wins, and `pair` is then not looked at.
  std::vector<Json> out;
  if (const Json* pairs = body.find("pairs"); pairs != nullptr && pairs->is_array()) {
    for (const Json& element : pairs->as_array()) {
      if (element.is_object()) out.push_back(element);
    }
  } else if (const Json* pair = body.find("pair"); pair != nullptr && pair->is_object()) {
    out.push_back(*pair);
  }
  return out;
}

}  // namespace

std::expected<RelayReply, std::string> relay_mailbox_request(const PhoneLinkEnv& env, const std::string& relay,
                                                             const ed25519::Seed& seed, std::string_view method,
                                                             const std::string& path, const std::string& body) {
  // The signature is made over the same method, path and body that are sent, so a change to one
  // must reach both calls.
  const std::string sig = relay_auth_value(seed, method, path, body, env.now());
  return relay_request(relay, method, path, body, sig);
}

PhoneLinkEnv system_phone_link_env() {
  PhoneLinkEnv env;
  env.now = [] { return unix_now(); };
  env.mono = [] { return std::chrono::steady_clock::now(); };
  env.random = [](std::size_t n) { return random_bytes(n); };
  env.start_unpair_worker = [](const std::filesystem::path& data_dir) { start_relay_unpair_worker(data_dir); };
  return env;
}

std::filesystem::path link_data_folder(const std::filesystem::path& link_folder) {
  std::filesystem::path folder = link_folder;
  // A trailing separator would make the last name empty.
  if (!folder.has_filename()) folder = folder.parent_path();
  // For /data/second-key/h1/ the separator goes first, the parent is /data/second-key, and the
  // result is /data. A folder whose parent has another name is returned itself.
  const std::filesystem::path parent = folder.parent_path();
  if (parent.filename() == "second-key") return parent.parent_path();
  return folder;
}

void queue_link_unpair(const std::filesystem::path& link_folder, const std::string& relay, const std::string& mb,
                       const ed25519::Seed& sig_seed, const PhoneLinkEnv& env) {
  const std::filesystem::path data_dir = link_data_folder(link_folder);
  // The entry is queued before the worker starts, so the worker finds it.
  enqueue_relay_unpair(data_dir, relay, mb, sig_seed, env.now());
  env.start_unpair_worker(data_dir);
}

PhoneLinkRunner::PhoneLinkRunner(std::filesystem::path folder, ChannelReceiver<PhoneCommand> commands,
                                 ChannelSender<PhoneEvent> events, std::shared_ptr<PhoneStatusCell> status,
                                 PhoneLinkEnv env)
    : folder_(std::move(folder)),
      commands_(std::move(commands)),
      events_(std::move(events)),
      status_(std::move(status)),
      env_(std::move(env)) {}

void PhoneLinkRunner::start() {
  state_ = load_phone_link_state(folder_);
  current_asks_.clear();
  clear_shown();
  fast_refreshes_ = kFastRefreshes;
  last_info_refresh_.reset();
  last_keepalive_.reset();
  base_.clear();
  if (const auto* paired = std::get_if<LinkPaired>(&state_)) {
    base_ = paired->origin;
    status_->apply({.kind = PhoneStatusUpdate::Kind::PairedAtStart,
                    .device = paired->device_pub.has_value(),
                    .passkey = paired->passkey.has_value()});
  } else if (const auto* pairing = std::get_if<LinkPairing>(&state_)) {
    // Strictly greater, as in pairing_pass: a pairing 300 seconds old resumes, one 301 seconds old
    // is dropped. The early return leaves the status untouched, so an offer that ran out while the
    // process was down shows no error.
    if (env_.now() > pairing->started + kPairingOpenSecs) {
      state_ = LinkUnpaired{};
      save_phone_link_state(folder_, state_);
      return;
    }
    // The base address went into the file with the offer, so a pairing that
    // completes after a restart still records its passkey origin; a file
    // from before that falls back to the relay's own address.
    base_ = pairing->base.value_or(link_base_url(std::nullopt, pairing->relay));
    status_->apply({.kind = PhoneStatusUpdate::Kind::PairingResumedAtStart});
  } else if (phone_link_gone_flag(folder_)) {
    status_->apply({.kind = PhoneStatusUpdate::Kind::GoneFlagSeenAtStart});
  }
}

// A command ends the pass before any polling, so queued commands are worked off first, one per
// pass and without a sleep between them.
bool PhoneLinkRunner::pass() {
  if (std::optional<PhoneCommand> command = commands_.try_recv()) {
    std::visit([this](auto& c) { handle(c); }, *command);
    return true;
  }
  if (std::holds_alternative<LinkPairing>(state_)) {
    pairing_pass();
  } else if (std::holds_alternative<LinkPaired>(state_)) {
    mailbox_pass();
  }
  return false;
}

void PhoneLinkRunner::clear_shown() {
  shown_asks_.clear();
  info_slots_ = {};
}

// Forgets the link in memory and on disk; this handler makes no request to the relay.
// current_asks_ is left alone, so the open asks are still known to a later pairing.
void PhoneLinkRunner::handle(phone_command::Unpair&) {
  state_ = LinkUnpaired{};
  base_.clear();
  clear_shown();
  save_phone_link_state(folder_, state_);
  status_->apply({.kind = PhoneStatusUpdate::Kind::Unpaired});
  fast_refreshes_ = kFastRefreshes;
}

void PhoneLinkRunner::handle(phone_command::Pair& command) {
  // On success offer_pairing has already answered, so only an error text is sent here and the
  // command gets one reply.
  if (std::optional<std::string> error = offer_pairing(command)) (void)command.reply.send(std::move(*error));
}

// The pairing offer; gives the error text to reply with, or none once the
// offer went out (the reply included).
std::optional<std::string> PhoneLinkRunner::offer_pairing(phone_command::Pair& command) {
  // The steps that can end in an error text work on local values. Until the relay has accepted the
  // mailbox and the QR code is drawn, state_, the file and the status stay as they were, so a
  // failed offer leaves an existing link working.
  const std::string relay = without_trailing_slashes(command.relay);
  auto address = parse_relay_address(relay);
  if (!address) return address.error();
  if (auto plain = check_plain_relay(*address, env_flag_on(env_var_opt("KORVA_ALLOW_PLAIN_RELAY"))); !plain) {
    return plain.error();
  }
  const std::string base = link_base_url(command.host, relay);

  LinkPairing pairing;
  pairing.relay = relay;
  // Four separate draws, so the secrets, the mailbox name and the code do not depend on each
  // other. Sixteen bytes give a 32-digit mailbox name and a 22-character code.
  pairing.dh_secret = random_array<32>(env_);
  pairing.sig_seed = random_array<32>(env_);
  pairing.mb = hex_lower(random_array<16>(env_));
  pairing.code = base64url_encode(random_array<16>(env_));
  pairing.started = env_.now();
  pairing.base = base;

  const ed25519::PublicKey sig_public = ed25519::public_key_from_seed(pairing.sig_seed);
  auto registered = relay_mailbox_request(env_, relay, pairing.sig_seed, "PUT", "/r/" + pairing.mb,
                                    member_body("daemonSig", hex_lower(sig_public)));
  if (!registered) return registered.error();
  if (registered->status != 201) return "the relay refused (status " + std::to_string(registered->status) + ")";

  const std::string link =
      pairing_link(base, pairing.mb, pairing.code, x25519::public_key(pairing.dh_secret), sig_public);
  const std::optional<qrcodegen::QrCode> code = encode_pair_qr(link);
  // Only a host far longer than any address can make the link too long.
  if (!code) return std::string("the pairing link is too long for a QR code");
  const std::string svg = pair_qr_svg(*code);
  const std::string terminal = pair_qr_terminal(*code);

  // The new pairing is saved before the old mailbox is queued for removal, so a stop between the
  // two cannot leave a file that names a mailbox already being removed. The old link must be read
  // here, before state_ is replaced below.
  save_phone_link_state(folder_, pairing);
  if (const auto* old = std::get_if<LinkPaired>(&state_)) {
    queue_link_unpair(folder_, old->relay, old->mb, old->sig_seed, env_);
  }
  base_ = base;
  const std::int64_t expires = pairing.started + kPairingOpenSecs;
  state_ = std::move(pairing);
  // The cards in memory were shown on the former phone; a new one has seen none.
  clear_shown();
  status_->apply({.kind = PhoneStatusUpdate::Kind::PairingOffered,
                  .link = link,
                  .svg = svg,
                  .terminal = terminal,
                  .expires = expires});
  // The person may have stopped waiting; the pairing stays offered anyway.
  (void)command.reply.send(PairOffer{link, svg, terminal, expires});
  fast_refreshes_ = kFastRefreshes;
  return std::nullopt;
}

void PhoneLinkRunner::pairing_pass() {
  const LinkPairing pairing = std::get<LinkPairing>(state_);
  const std::int64_t now = env_.now();
  if (now > pairing.started + kPairingOpenSecs) {
    state_ = LinkUnpaired{};
    base_.clear();
    save_phone_link_state(folder_, state_);
    status_->apply({.kind = PhoneStatusUpdate::Kind::PairingExpired});
    return;
  }
  // Records the error and leaves state_ alone; the callers that return with it end this pass, and
  // the next one polls again.
  auto pairing_error = [&](std::string text) {
    status_->apply({.kind = PhoneStatusUpdate::Kind::PairingError, .error = std::move(text)});
  };

  const std::string box = "/r/" + pairing.mb;
  auto polled = relay_mailbox_request(env_, pairing.relay, pairing.sig_seed, "GET", box + "/pair", "");
  if (!polled) return pairing_error(polled.error());
  if (polled->status != 200) return pairing_error("relay status " + std::to_string(polled->status));

  for (const Json& candidate : pairing_candidates(polled->body)) {
    const std::string phone_dh(json_str_ref(candidate, "phoneDh"));
    const std::string phone_sig(json_str_ref(candidate, "phoneSig"));
    auto reject = [&] {
      (void)relay_mailbox_request(env_, pairing.relay, pairing.sig_seed, "POST", box + "/pair/reject",
                            member_body("phoneSig", phone_sig));
    };

    const std::optional<Bytes> peer = hex_decode(phone_dh);
    const std::optional<Bytes> code_bytes = base64_decode_any(pairing.code);
    // A key of the wrong length, or one of small order that gives an
    // all-zero secret, can never pair. The relay keeps a candidate until it
    // is turned away, so it is rejected there, or it would stand in front
    // of the real phone until the pairing expires.
    std::optional<x25519::SharedSecret> secret;
    if (peer && peer->size() == 32) secret = x25519::shared_secret(pairing.dh_secret, *peer);
    if (!secret) {
      pairing_error(std::string(kBadPeerKey));
      reject();
      continue;
    }
    if (!code_bytes) return pairing_error(std::string(kBadCode));

    const LinkKeys keys = derive_link_keys(*secret, *code_bytes);
    // The proof is computed over the hex texts just as the candidate sent them, with a key derived
    // from the shared secret and the code in the link. It ties phoneSig to someone who read the
    // link, so it must hold before that key is admitted.
    const Key32 expected = pair_proof(keys.pair, pairing.mb, phone_dh, phone_sig);
    const std::optional<Bytes> proof = hex_decode(json_str_ref(candidate, "proof"));
    // The lengths are compared first because CRYPTO_memcmp reads that many bytes from both sides;
    // it takes the same time wherever the bytes differ.
    const bool accepted = proof && proof->size() == expected.size() &&
                          CRYPTO_memcmp(proof->data(), expected.data(), expected.size()) == 0;
    if (!accepted) {
      // Unlike a bad key, a wrong proof is turned away without an error in the status.
      reject();
      continue;
    }

    // The relay must admit the phone's key before the link counts as paired. When it does not, the
    // pairing stays open and the next pass can try the candidate again.
    auto admitted = relay_mailbox_request(env_, pairing.relay, pairing.sig_seed, "POST", box + "/peers",
                                    member_body("phoneSig", phone_sig));
    if (!admitted) return pairing_error(admitted.error());
    if (admitted->status != 200) return pairing_error(std::string(kPeerRefused));

    LinkPaired paired;
    paired.relay = pairing.relay;
    paired.mb = pairing.mb;
    paired.d2p = keys.d2p;
    paired.p2d = keys.p2d;
    paired.pair = keys.pair;
    paired.sig_seed = pairing.sig_seed;
    paired.rp_id = pair_rp_id(base_);
    paired.origin = pair_origin(base_);
    paired.last_post = env_.now();
    state_ = std::move(paired);
    save_phone_link_state(folder_, state_);
    status_->apply({.kind = PhoneStatusUpdate::Kind::PairingCompleted});
    return;
  }
}

PhoneLinkParts make_phone_link(const std::filesystem::path& folder, PhoneLinkEnv env) {
  Channel<PhoneCommand> commands = make_channel<PhoneCommand>();
  Channel<PhoneEvent> events = make_channel<PhoneEvent>();
  auto status = std::make_shared<PhoneStatusCell>();
  PhoneLinkParts parts;
  // The status pointer is copied into the handle here and moved into the runner afterwards; both
  // must point at the same cell.
  parts.handle.link =
      std::make_shared<ChannelPhoneLink>(std::move(commands.sender), std::move(events.receiver), status);
  parts.runner = std::make_unique<PhoneLinkRunner>(folder, std::move(commands.receiver), std::move(events.sender),
                                                   std::move(status), std::move(env));
  return parts;
}

void run_phone_link(PhoneLinkRunner& runner) {
  for (;;) {
    // A command that arrives during the sleep waits for its end, about 700 milliseconds at most.
    if (!runner.pass()) std::this_thread::sleep_for(kPhoneLinkIdleSleep);
  }
}

PhoneLinkHandle start_phone_link(const std::filesystem::path& folder) {
  PhoneLinkParts parts = make_phone_link(folder, system_phone_link_env());
  // The saved state is loaded before the thread runs, so the status the
  // service reports from its first request on already says what the file
  // holds (a pairing or a paired phone kept across a restart).
  parts.runner->start();
  // The lambda owns the runner, which therefore lives as long as its thread; the loop never
  // returns, so there is nothing to join.
  std::thread([runner = std::move(parts.runner)]() mutable { run_phone_link(*runner); }).detach();
  return parts.handle;
}

}  // namespace korva
