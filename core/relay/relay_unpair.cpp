/*
 * Keeps one JSON file of relay mailboxes still to be removed, and no copy of it in memory. Entries
 * come in through enqueue_relay_unpair, either directly or by way of queue_relay_unpair, which
 * first takes them from a link's saved state. They leave when relay_unpair_worker gets a
 * confirmation or prune_relay_unpair_queue finds them too old. Each of these changes loads the
 * file, edits the list and saves it whole while holding unpair_lock(), since the load and save
 * functions do not lock by themselves.
 */
#include "core/relay/relay_unpair.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/ledger.hpp"
#include "core/platform/clock.hpp"
#include "core/relay/relay_client.hpp"

namespace korva {
namespace {

constexpr std::string_view kQueueFile = "relay-unpair.json";

// A signing seed in hex (either letter case), exactly 32 bytes.
std::optional<ed25519::Seed> seed_from_hex(std::string_view text) {
  const std::optional<Bytes> bytes = hex_decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  ed25519::Seed seed{};
  // std::copy does not check the room at its target, so the size test above must come first: 64
  // digits give the 32 bytes that fit, 66 would give 33.
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  return seed;
}

// One element of the file, when it is a whole entry.
std::optional<UnpairJob> next_unpair_job(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  UnpairJob job;
  std::string seed_text;
  // The seed is read as text first because the file holds it in hex. One missing key or wrong type
  // rejects the element as a whole, so no half-filled job gets out.
  const auto error = read_record(element, "struct UnpairJob",
                                 {required("relay", job.relay, read_string), required("mb", job.mb, read_string),
                                  required("sig_seed", seed_text, read_string),
                                  required("since", job.since, read_i64)});
  if (error) return std::nullopt;
  const std::optional<ed25519::Seed> seed = seed_from_hex(seed_text);
  if (!seed) return std::nullopt;
  job.sig_seed = *seed;
  return job;
}

Json unpair_job_json(const UnpairJob& job) {
  Json entry = Json::object();
  entry.set("relay", job.relay);
  entry.set("mb", job.mb);
  entry.set("sig_seed", hex_lower(job.sig_seed));
  entry.set("since", job.since);
  return entry;
}

}  // namespace

std::filesystem::path relay_unpair_json_path(const std::filesystem::path& data_dir) { return data_dir / kQueueFile; }

// The mutex is made on the first call and is not recursive: code that holds it must not call
// enqueue_relay_unpair, which takes it again. It orders the threads of this process, not other
// processes.
std::mutex& unpair_lock() {
  static std::mutex lock;
  return lock;
}

std::vector<UnpairJob> load_relay_unpair_queue(const std::filesystem::path& data_dir) {
  std::vector<UnpairJob> queue;
  const auto text = read_private_file(relay_unpair_json_path(data_dir));
  if (!text) return queue;
  const auto value = parse_json(*text);
  if (!value || !value->is_array()) return queue;
  for (const Json& element : value->as_array()) {
    // Skipped elements are not in the result, so they are gone from the file once a caller saves
    // the list it loaded.
    if (auto job = next_unpair_job(element)) queue.push_back(std::move(*job));
  }
  return queue;
}

void save_relay_unpair_queue(const std::filesystem::path& data_dir, const std::vector<UnpairJob>& queue) {
  const std::filesystem::path path = relay_unpair_json_path(data_dir);
  // A missing file loads as an empty queue, so deleting it loses nothing. The error_code form
  // keeps a failed removal from throwing.
  if (queue.empty()) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return;
  }
  Json entries = Json::array();
  for (const UnpairJob& job : queue) entries.push_back(unpair_job_json(job));
  // The seeds are secrets: the file is private before any byte is written.
  (void)write_secret_file_atomic(path, json_compact(entries));
}

void enqueue_relay_unpair(const std::filesystem::path& data_dir, const std::string& relay, const std::string& mb,
                          const ed25519::Seed& sig_seed, std::int64_t since) {
  // Held from the load to the save: two producers that read the same old list would otherwise each
  // write it back without the other's entry.
  std::lock_guard lock(unpair_lock());
  std::vector<UnpairJob> queue = load_relay_unpair_queue(data_dir);
  // The mailbox id alone decides. A second call with another relay, seed or time leaves the first
  // entry as it was.
  if (std::ranges::any_of(queue, [&](const UnpairJob& job) { return job.mb == mb; })) return;
  queue.push_back(UnpairJob{relay, mb, sig_seed, since});
  save_relay_unpair_queue(data_dir, queue);
}

void queue_relay_unpair(const std::filesystem::path& link_dir, const std::filesystem::path& data_dir,
                        std::int64_t since) {
  const auto text = read_private_file(link_dir / "relay.json");
  if (!text) return;
  const auto value = parse_json(*text);
  if (!value) return;
  const Json* relay = value->find("relay");
  const Json* mb = value->find("mb");
  const Json* seed_text = value->find("sig_seed");
  if (relay == nullptr || !relay->is_string() || mb == nullptr || !mb->is_string() || seed_text == nullptr ||
      !seed_text->is_string()) {
    return;
  }
  // Decoded before queuing, so that a seed the loader would later skip never enters the file.
  const std::optional<ed25519::Seed> seed = seed_from_hex(seed_text->as_string());
  if (!seed) return;
  enqueue_relay_unpair(data_dir, relay->as_string(), mb->as_string(), *seed, since);
}

std::vector<std::string> send_relay_unpairs(const std::vector<UnpairJob>& queue) {
  std::vector<std::string> confirmed;
  for (const UnpairJob& job : queue) {
    const std::string path = "/r/" + job.mb + "/unpair";
    // The signature covers the same path and empty body that the request below sends, so the two
    // calls must change together. The time is read for each entry, so a slow relay earlier in the
    // queue does not age the later signatures.
    const std::string sig = relay_auth_value(job.sig_seed, "POST", path, "", unix_now());
    const auto reply = relay_request(job.relay, "POST", path, "", sig);
    // Removed, or not known there (already removed or expired): nothing is
    // left to do. Anything else is tried again at the next worker's pass.
    if (reply && (reply->status == 200 || reply->status == 404)) confirmed.push_back(job.mb);
  }
  return confirmed;
}

void relay_unpair_worker(const std::filesystem::path& data_dir) {
  std::vector<UnpairJob> queue;
  {
    // The inner block ends the lock before anything is sent.
    std::lock_guard lock(unpair_lock());
    queue = load_relay_unpair_queue(data_dir);
  }
  const std::vector<std::string> confirmed = send_relay_unpairs(queue);
  // With nothing confirmed the file is not rewritten, which also leaves elements that the loader
  // skips in place.
  if (confirmed.empty()) return;
  std::lock_guard lock(unpair_lock());
  // Read afresh: producers may have queued more while the relay answered.
  std::vector<UnpairJob> now_queued = load_relay_unpair_queue(data_dir);
  // If A and B were sent, A was confirmed and C was queued meanwhile, the file goes from A, B, C
  // to B, C.
  std::erase_if(now_queued, [&](const UnpairJob& job) { return std::ranges::count(confirmed, job.mb) > 0; });
  save_relay_unpair_queue(data_dir, now_queued);
}

void start_relay_unpair_worker(const std::filesystem::path& data_dir) {
  // This look without the lock only decides whether a thread is worth starting; the worker loads
  // the queue again under the lock.
  if (load_relay_unpair_queue(data_dir).empty()) return;
  try {
    // The path is copied into the thread, which may outlive the caller's reference.
    std::thread([dir = data_dir] { relay_unpair_worker(dir); }).detach();
  } catch (const std::system_error&) {
    // The entries stay queued for the next start.
  }
}

std::vector<UnpairJob> prune_relay_unpair_queue(const std::filesystem::path& data_dir, SqliteDb* ledger,
                                                std::int64_t now) {
  std::vector<UnpairJob> given_up;
  {
    std::lock_guard lock(unpair_lock());
    std::vector<UnpairJob> kept;
    // With now at 1750000000, a since of 1747408000 has waited exactly 2592000 seconds and is
    // given up, while 1747408001 is kept. Both lists keep the file's order.
    for (UnpairJob& job : load_relay_unpair_queue(data_dir)) {
      // Subtracting in 64 bits could overflow for a since far in the past
      // or future; an entry from the future is never old.
      const bool old = job.since <= now && static_cast<__int128>(now) - job.since >= kUnpairGiveUpSecs;
      (old ? given_up : kept).push_back(std::move(job));
    }
    if (!given_up.empty()) save_relay_unpair_queue(data_dir, kept);
  }
  // The log is written after the lock is released, so a slow ledger does not hold up producers.
  if (ledger == nullptr) return given_up;
  for (const UnpairJob& job : given_up) {
    Json body = Json::object();
    body.set("step", "unpair_gave_up");
    body.set("mailbox", job.mb);
    (void)append_log_entry_or_log(*ledger, data_dir, "phone", body, now);
  }
  return given_up;
}

}  // namespace korva
