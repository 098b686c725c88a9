/*
 * Builds a hash-chained ledger directly in the database, inside a single transaction, so that long
 * chains are quick to write.
 */
#include "testing/ledger_writing.hpp"

#include <gtest/gtest.h>

#include "core/foundation/ledger.hpp"
#include "core/foundation/sqlite.hpp"

namespace korva::testing {

void write_chain(const std::filesystem::path& path, std::int64_t count,
                 const std::function<std::pair<std::string, std::string>(std::int64_t)>& entry) {
  auto db = open_log_db(path);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("PRAGMA synchronous=OFF"));
  ASSERT_TRUE(db->exec("BEGIN"));
  auto insert = db->prepare("INSERT INTO log_entries VALUES (?1,?2,?3,?4,?5,?6)");
  ASSERT_TRUE(insert);
  // Each hash covers the one before it, so entries must be written in order; the first links to
  // kZeroHash.
  std::string prev(kZeroHash);
  for (std::int64_t seq = 1; seq <= count; ++seq) {
    const auto [kind, body] = entry(seq);
    const std::string hash = log_entry_hash(seq, 1000 + seq, kind, body, prev);
    ASSERT_TRUE(insert->bind(1, seq));
    ASSERT_TRUE(insert->bind(2, 1000 + seq));
    ASSERT_TRUE(insert->bind(3, kind));
    ASSERT_TRUE(insert->bind(4, body));
    ASSERT_TRUE(insert->bind(5, prev));
    ASSERT_TRUE(insert->bind(6, hash));
    ASSERT_TRUE(insert->run());
    insert->reset();
    prev = hash;
  }
  auto head = db->prepare("INSERT INTO log_meta(k, v) VALUES('head', ?1)");
  ASSERT_TRUE(head);
  // The head pairs the last seq with its hash, as in "3:" and the third hash. A count of 0 gives
  // "0:" and kZeroHash.
  ASSERT_TRUE(head->bind(1, std::to_string(count) + ":" + prev));
  ASSERT_TRUE(head->run());
  ASSERT_TRUE(db->exec("COMMIT"));
}

}  // namespace korva::testing
