/*
 * Checks the life of a held draft from the recorded request to the person's decision. The helpers
 * build request bodies, responses and ready-made records, so a test can enter through
 * record_held_draft, with decoding and inspection, or through hold_draft, with the list alone.
 * Later tests cover the id's source, unreadable messages, the order and limit of the list, its
 * JSON form, and how keeping and discarding act on the list and on ownership. Where a test reads
 * the deque directly it holds the mutex in a scope of its own, because the functions under test
 * lock it too.
 */
#include "core/broker/copies/held_drafts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/broker/services/connection.hpp"
#include "core/broker/services/owned_set.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/json_read.hpp"

namespace korva {
namespace {

// The two parts of the broker's state that held drafts keep and change.
struct DraftState {
  HeldDraftList held_drafts;
  OwnedSet owned;
};

using Strings = std::vector<std::string>;

// The agent id comes first and the connection id second; the expected "0123456789ab:" prefixes
// below rest on this order.
const ConnectionLink kLink{"mcp:connect-writer", "0123456789ab"};
// Used bare, this path ends in "drafts", which would become the draft id if the response had none,
// so the tests that pass it bare also give a response id.
constexpr std::string_view kDrafts = "/gmail/v1/users/me/drafts";

// The request body of a draft create or update, its raw message in the
// URL-safe alphabet without padding, as mail clients send it.
Json draft_body(std::string_view raw) {
  Json message = Json::object();
  message.set("raw", base64url_encode(as_bytes(raw)));
  Json body = Json::object();
  body.set("message", std::move(message));
  return body;
}

// Since the value is any Json, this builds both well-formed nested objects and members of the
// wrong type, such as a number under "raw".
Json object_with(std::string_view key, Json value) {
  Json object = Json::object();
  object.set(key, std::move(value));
  return object;
}

Json response_with_id(std::string_view id) {
  Json response = Json::object();
  response.set("id", id);
  response.set("message", Json::object());
  return response;
}

// Takes the lock itself, so it must not be called in a scope that already holds the list's mutex.
std::vector<std::string> ids_of(HeldDraftList& list) {
  std::vector<std::string> ids;
  const std::lock_guard lock(list.mutex);
  for (const HeldDraft& draft : list.drafts) ids.push_back(draft.id);
  return ids;
}

// The id is joined before conn and draft_id are moved from. Addresses, subject and images stay
// empty and the state stays Ready, which is also what a record of an unreadable message looks
// like.
HeldDraft plain_draft(std::string conn, std::string draft_id, std::uint64_t ts = 1) {
  HeldDraft draft;
  draft.id = conn + ":" + draft_id;
  draft.conn = std::move(conn);
  draft.agent = "mcp:connect-a";
  draft.draft_id = std::move(draft_id);
  draft.ts = ts;
  return draft;
}

TEST(HeldDraftsTest, ASuccessfulDraftIsHeldWithWhatItsMessageSays) {
  DraftState state;
  const std::string raw =
      "To: Ann <ann@example.com>\r\nCc: cc@example.com\r\nSubject: Quarterly plan\r\n"
      "Content-Type: text/html\r\n\r\n<img src=\"https://pixel.example/t.gif\">";
  record_held_draft(state.held_drafts, kLink, draft_body(raw), response_with_id("r-1"), kDrafts, 1'700'000'000);

  // Held to the end of the test, because held refers into the deque.
  const std::lock_guard lock(state.held_drafts.mutex);
  ASSERT_EQ(state.held_drafts.drafts.size(), 1u);
  const HeldDraft& held = state.held_drafts.drafts.front();
  EXPECT_EQ(held.id, "0123456789ab:r-1");
  EXPECT_EQ(held.conn, "0123456789ab");
  EXPECT_EQ(held.agent, "mcp:connect-writer");
  EXPECT_EQ(held.draft_id, "r-1");
  EXPECT_EQ(held.to, Strings{"ann@example.com"});
  EXPECT_EQ(held.cc, Strings{"cc@example.com"});
  EXPECT_TRUE(held.bcc.empty());
  EXPECT_EQ(held.subject, "Quarterly plan");
  // Only the host is kept of the image address, not its scheme or path.
  EXPECT_EQ(held.images, Strings{"pixel.example"});
  EXPECT_EQ(held.state, HeldDraftState::Ready);
  EXPECT_EQ(held.ts, 1'700'000'000u);
}

TEST(HeldDraftsTest, TheDraftIdComesFromTheResponseElseFromThePath) {
  struct Case {
    std::string name;
    Json response;
    std::string path;
    std::optional<std::string> id;  // none: nothing is held
  };
  // The second case also shows that a query is not part of the segment: "/in-path?x=1" gives
  // "in-path". In the last two neither source yields an id, so no record may appear.
  const std::vector<Case> cases = {
      {"the response's id", response_with_id("from-reply"), std::string(kDrafts) + "/in-path", "from-reply"},
      {"an id that is not text", object_with("id", 42), std::string(kDrafts) + "/in-path?x=1", "in-path"},
      {"a reply that is no object", Json("plain text"), std::string(kDrafts) + "/r9", "r9"},
      {"no segment at all", Json(), "/", std::nullopt},
      {"an empty id and nothing in the path", response_with_id(""), "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each case keeps a record of an earlier case from satisfying a later one.
    DraftState state;
    record_held_draft(state.held_drafts, kLink, draft_body("To: a@b.example\n\n"), c.response, c.path, 5);
    if (c.id) {
      EXPECT_EQ(ids_of(state.held_drafts), Strings{"0123456789ab:" + *c.id});
    } else {
      EXPECT_EQ(ids_of(state.held_drafts), Strings{});
    }
  }
}

TEST(HeldDraftsTest, AMessageThatCannotBeReadStillGivesARecord) {
  // Each body fails at a different step: text that is not base64, a raw that is a number, a
  // message that is not an object, no message, and a body that is not an object.
  const std::vector<Json> bodies = {object_with("message", object_with("raw", "%%% not base64 %%%")),
                                    object_with("message", object_with("raw", 7)),
                                    object_with("message", "raw"), Json::object(), Json("text body")};
  for (const Json& body : bodies) {
    SCOPED_TRACE(canonical_json(body));
    DraftState state;
    record_held_draft(state.held_drafts, kLink, body, response_with_id("r1"), kDrafts, 9);
    const std::lock_guard lock(state.held_drafts.mutex);
    ASSERT_EQ(state.held_drafts.drafts.size(), 1u);
    // Comparing the whole record proves that addresses, subject and hosts are empty while the ids,
    // agent and time are still filled in.
    HeldDraft expected = plain_draft("0123456789ab", "r1", 9);
    expected.agent = "mcp:connect-writer";
    EXPECT_EQ(state.held_drafts.drafts.front(), expected);
  }
}

TEST(HeldDraftsTest, ARecordedAgainDraftMovesToTheNewestPlaceAndTheListKeeps200) {
  DraftState state;
  record_held_draft(state.held_drafts, kLink, draft_body("Subject: one\n\n"), response_with_id("a"), kDrafts, 1);
  record_held_draft(state.held_drafts, kLink, draft_body("Subject: other\n\n"), response_with_id("b"), kDrafts, 2);
  // The list is a, b before this call. The old a is erased and the new one appended, giving b, a
  // with the later subject and time.
  record_held_draft(state.held_drafts, kLink, draft_body("Subject: two\n\n"), response_with_id("a"), kDrafts, 3);
  EXPECT_EQ(ids_of(state.held_drafts), (Strings{"0123456789ab:b", "0123456789ab:a"}));
  {
    const std::lock_guard lock(state.held_drafts.mutex);
    EXPECT_EQ(state.held_drafts.drafts.back().subject, "two");
    EXPECT_EQ(state.held_drafts.drafts.back().ts, 3u);
  }

  HeldDraftList list;
  // Exactly 200 records fit without loss, as the list drops only while its size is above the
  // limit.
  for (int i = 0; i < 200; ++i) hold_draft(list, plain_draft("c", std::to_string(i)));
  EXPECT_EQ(ids_of(list).size(), 200u);
  EXPECT_EQ(ids_of(list).front(), "c:0");
  // The 201st record pushes out "c:0", so "c:1" becomes the oldest and the size is 200 again.
  hold_draft(list, plain_draft("c", "200"));
  const Strings ids = ids_of(list);
  ASSERT_EQ(ids.size(), 200u);
  EXPECT_EQ(ids.front(), "c:1");
  EXPECT_EQ(ids.back(), "c:200");
}

TEST(HeldDraftsTest, ReadyDraftsAreGivenNewestFirstAsJson) {
  HeldDraftList list;
  HeldDraft first = plain_draft("c1", "d1", 100);
  first.to = {"a@x.example", "b@y.example"};
  first.bcc = {"hidden@z.example"};
  first.subject = "Hello \"you\"";
  first.images = {"pixel.example"};
  hold_draft(list, first);
  hold_draft(list, plain_draft("c1", "d2", 200));
  hold_draft(list, plain_draft("c2", "d3", 300));
  // The kept draft sits between two ready ones, so the JSON below must step over it rather than
  // stop there.
  ASSERT_TRUE(keep_held_draft(list, "c1:d2"));

  EXPECT_EQ(canonical_json(next_ready_draft_json(list, 10)),
            R"([{"agent":"mcp:connect-a","bcc":[],"cc":[],"id":"c2:d3","images":[],"subject":"","to":[],"ts":300},)"
            R"({"agent":"mcp:connect-a","bcc":["hidden@z.example"],"cc":[],"id":"c1:d1","images":["pixel.example"],)"
            R"("subject":"Hello \"you\"","to":["a@x.example","b@y.example"],"ts":100}])");
  // The count limits the drafts given, not the records looked at, and zero gives an empty array
  // rather than null.
  EXPECT_EQ(next_ready_draft_json(list, 1).size(), 1u);
  EXPECT_EQ(canonical_json(next_ready_draft_json(list, 0)), "[]");
}

TEST(HeldDraftsTest, ThePhoneSelectsKeepsAndDiscardsReadyDrafts) {
  DraftState state;
  // Ownership is set up apart from the list: c2:d4 is held below without being owned, and
  // selection does not look at ownership.
  state.owned.add("c1", "d1");
  state.owned.add("c1", "d2");
  state.owned.add("c2", "d1");
  for (const auto& [conn, id] : std::vector<std::pair<std::string, std::string>>{
           {"c1", "d1"}, {"c1", "d2"}, {"c2", "d1"}, {"c2", "d4"}}) {
    hold_draft(state.held_drafts, plain_draft(conn, id));
  }

  const std::vector<ReadyDraft> all = select_ready_drafts(state.held_drafts, {});
  EXPECT_EQ(all, (std::vector<ReadyDraft>{{"c1:d1", "c1", "d1"}, {"c1:d2", "c1", "d2"}, {"c2:d1", "c2", "d1"},
                                          {"c2:d4", "c2", "d4"}}));
  EXPECT_EQ(select_ready_drafts(state.held_drafts, {"c1:d2", std::nullopt}),
            (std::vector<ReadyDraft>{{"c1:d2", "c1", "d2"}}));
  // The result follows the list and not the filter: c2:d4 is asked for first but comes second, and
  // the unknown id is ignored.
  EXPECT_EQ(select_ready_drafts(state.held_drafts, {std::nullopt, Strings{"c2:d4", "c1:d1", "unknown"}}),
            (std::vector<ReadyDraft>{{"c1:d1", "c1", "d1"}, {"c2:d4", "c2", "d4"}}));
  // The two filters are combined, so an id outside the given list selects nothing even though its
  // draft is ready.
  EXPECT_EQ(select_ready_drafts(state.held_drafts, {"c1:d1", Strings{"c2:d4"}}), std::vector<ReadyDraft>{});
  // An empty list of ids is not the same as none: it selects nothing, while the empty filter above
  // selects all four.
  EXPECT_EQ(select_ready_drafts(state.held_drafts, {std::nullopt, Strings{}}), std::vector<ReadyDraft>{});

  // The iterator steps through the list oldest first.
  {
    const std::lock_guard lock(state.held_drafts.mutex);
    std::size_t position = 0;
    const ReadyDraftFilter only_c2{std::nullopt, Strings{"c2:d1", "c2:d4"}};
    // Positions 0 and 1 hold c1 drafts and are skipped; this call returns index 2 and leaves the
    // position at 3. The next returns index 3, and the third finds the end at 4.
    EXPECT_EQ(next_ready_draft(state.held_drafts.drafts, position, only_c2), (ReadyDraft{"c2:d1", "c2", "d1"}));
    EXPECT_EQ(next_ready_draft(state.held_drafts.drafts, position, only_c2), (ReadyDraft{"c2:d4", "c2", "d4"}));
    EXPECT_EQ(next_ready_draft(state.held_drafts.drafts, position, only_c2), std::nullopt);
  }

  // Kept: no longer ready, still owned.
  EXPECT_TRUE(keep_held_draft(state.held_drafts, "c1:d2"));
  EXPECT_FALSE(keep_held_draft(state.held_drafts, "c9:none"));
  EXPECT_TRUE(state.owned.is_owned("c1", "d2"));

  // Discarded after the deletion: no longer ready, and the connection no
  // longer owns it; the same draft id of another connection stays owned.
  EXPECT_TRUE(discard_held_draft(state.owned, state.held_drafts, {"c1:d1", "c1", "d1"}));
  EXPECT_FALSE(state.owned.is_owned("c1", "d1"));
  EXPECT_TRUE(state.owned.is_owned("c2", "d1"));

  EXPECT_EQ(select_ready_drafts(state.held_drafts, {}),
            (std::vector<ReadyDraft>{{"c2:d1", "c2", "d1"}, {"c2:d4", "c2", "d4"}}));
  {
    const std::lock_guard lock(state.held_drafts.mutex);
    // Neither decision removes or moves a record, so the first two places still hold c1:d1 and
    // c1:d2 with their new states.
    EXPECT_EQ(state.held_drafts.drafts[0].state, HeldDraftState::Discarded);
    EXPECT_EQ(state.held_drafts.drafts[1].state, HeldDraftState::Kept);
  }
  EXPECT_EQ(held_draft_state_name(HeldDraftState::Ready), "ready");
  EXPECT_EQ(held_draft_state_name(HeldDraftState::Kept), "kept");
  EXPECT_EQ(held_draft_state_name(HeldDraftState::Discarded), "discarded");

  // A record pushed out meanwhile: the pair goes all the same.
  state.owned.add("c3", "gone");
  // False reports only the absent record; the ownership entry was dropped before the list was
  // searched.
  EXPECT_FALSE(discard_held_draft(state.owned, state.held_drafts, {"c3:gone", "c3", "gone"}));
  EXPECT_FALSE(state.owned.is_owned("c3", "gone"));
}

}  // namespace
}  // namespace korva
