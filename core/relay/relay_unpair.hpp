#pragma once
// The durable queue of mailboxes to take down at their relay. A dropped
// phone link resets at once, but its relay may be out of reach just then, so
// each unpair waits in relay-unpair.json of the data folder with everything
// needed to sign it later: the relay's address, the mailbox id and the
// link's signing seed. Short-lived workers send what is queued, once per
// start; an entry leaves when the relay confirms it or, at service start,
// when it has waited 30 days. Nothing here reports an error: a file that
// does not read is an empty queue, and a failed send stays queued.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/ed25519.hpp"

namespace korva {

class SqliteDb;

struct UnpairJob {
  std::string relay;  // the relay's address, as the link used it
  std::string mb;     // the mailbox id there; at most one entry per id
  ed25519::Seed sig_seed{};
  std::int64_t since = 0;  // Unix seconds at which it was first queued

  friend bool operator==(const UnpairJob&, const UnpairJob&) = default;
};

// An entry this old (in seconds) is given up at service start.
inline constexpr std::int64_t kUnpairGiveUpSecs = 2'592'000;

std::filesystem::path relay_unpair_json_path(const std::filesystem::path& data_dir);

// The one lock of the process around every read-modify-write of the queue
// file. It is never held across a relay request, so a slow relay blocks no
// producer.
std::mutex& unpair_lock();

// The queue in file order. A missing file, one that is not JSON or not an
// array is empty; elements that are not a whole entry are skipped. Takes no
// lock itself.
std::vector<UnpairJob> load_relay_unpair_queue(const std::filesystem::path& data_dir);

// Replaces the file with the queue (atomically, readable by the user alone:
// it holds signing seeds), or deletes it when the queue is empty. Failures
// are ignored. Takes no lock itself.
void save_relay_unpair_queue(const std::filesystem::path& data_dir, const std::vector<UnpairJob>& queue);

// Appends the entry under the lock, unless its mailbox is queued already
// (the first entry then keeps its time).
void enqueue_relay_unpair(const std::filesystem::path& data_dir, const std::string& relay, const std::string& mb,
                          const ed25519::Seed& sig_seed, std::int64_t since);

// Queues the mailbox of the link whose saved state is relay.json in
// `link_dir`, whatever the link's state; a link without a whole mailbox
// (relay, mailbox id and a 32-byte seed) queues nothing.
void queue_relay_unpair(const std::filesystem::path& link_dir, const std::filesystem::path& data_dir,
                        std::int64_t since);

// Sends each entry's unpair once, in order, and gives the mailbox ids the
// relay confirmed (200: removed, 404: not known there).
std::vector<std::string> send_relay_unpairs(const std::vector<UnpairJob>& queue);

// One sending pass: loads the queue under the lock, sends with the lock
// released, then removes the confirmed entries from the file as it is by
// then, so entries queued meanwhile stay.
void relay_unpair_worker(const std::filesystem::path& data_dir);

// Starts a detached thread for one pass when anything is queued. Every call
// with a queue starts a further worker, also while an earlier one runs.
void start_relay_unpair_worker(const std::filesystem::path& data_dir);

// The start-up prune: under the lock, drops the entries that have waited
// kUnpairGiveUpSecs or more at `now` (an entry from the future stays) and
// saves the rest when any was dropped; then, with a ledger, writes one
// "phone" entry {"step":"unpair_gave_up","mailbox":<mb>} per dropped entry
// (failures dropped). Gives the dropped entries.
std::vector<UnpairJob> prune_relay_unpair_queue(const std::filesystem::path& data_dir, SqliteDb* ledger,
                                                std::int64_t now);

}  // namespace korva
