/*
 * Feeds literal service requests to the classifier and compares the resulting tool name, input,
 * effect and undo kind with literal expectations. The service tables go through one runner, which
 * compares listed calls in full and unlisted ones more loosely, because their names end in a
 * digest. The mail, document and amount readers are also called directly, where odd input is
 * easier to write than inside a whole request. No state passes between tests or rows, so rows can
 * be added or reordered freely; a row's result depends on its own service, method, path and body.
 */
#include "core/broker/services/service_call.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/action/claude_code.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/json_read.hpp"

namespace korva {
namespace {

// A literal that does not parse is recorded as a failure without stopping the test, and a default
// Json is returned in its place. The caller then goes on with that value, so later mismatches on
// the same row may only follow from the first one. The error text is read only when the
// expectation fails, since the streamed message is not evaluated otherwise.
Json parsed(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text << ": " << v.error().text();
  return v ? std::move(*v) : Json();
}

// Mail bodies in these tests are written as plain header text and encoded here with the URL
// alphabet, so the headers stay readable in the rows.
std::string b64(std::string_view text) { return base64url_encode(as_bytes(text)); }

// One call and what it must become; `input` is the canonical text of the
// tool input.
struct ServiceCase {
  std::string service;
  std::string method;
  std::string path;
  std::string body;  // JSON text; empty for null
  // The exact name for a listed call. For a row with known set to false it is the name without its
  // last underscore and digest, so "mcp__gmail__call_unlisted" is enough.
  std::string tool_name;
  // Compared as text, so it must be written without spaces and with its keys in byte order:
  // "amount_cents" before "id", "account" before "amount_cents". In a row with known set to false
  // just its "path" member is read.
  std::string input;
  // Rows that stop before this field expect effect 0, no undo kind and a listed call.
  std::uint8_t effect = 0;
  std::optional<std::string> undo_kind;
  // Chooses the branch taken in run. The rows are positional, so one that sets this must also
  // spell out the effect and the undo kind before it, as in "0, std::nullopt, false".
  bool known = true;
};

// Uses expectations that do not abort, so one bad row does not hide the rows after it. Each
// message carries the service, method, path and body, which is how a failing row is found in its
// table.
void run(const std::vector<ServiceCase>& cases) {
  for (const ServiceCase& c : cases) {
    // An empty body text means a call without a body and skips the parser. It is a different case
    // from "{}", which is an object that merely has no members.
    const Json body = c.body.empty() ? Json() : parsed(c.body);
    const ClassifiedCall got = classify_service_call(c.service, c.method, c.path, body);
    const std::string where = c.service + " " + c.method + " " + c.path + " " + c.body;
    if (!c.known) {
      // An unlisted call is shown as it is: its method, the path that was
      // read and its body's members.
      EXPECT_TRUE(got.tool_name.starts_with(c.tool_name + "_")) << where << ": " << got.tool_name;
      // The row's input names just the path; the method to compare comes from the row itself. How
      // the body is shown is tested separately in UnlistedCallsAreShownNotGuessed.
      const Json expected = parsed(c.input);
      EXPECT_EQ(json_str_ref(got.tool_input, "path"), json_str_ref(expected, "path")) << where;
      EXPECT_EQ(json_str_ref(got.tool_input, "method"), c.method) << where;
      // The row's own effect and undo kind are not read in this branch: an unlisted call must come
      // out with effect 0 and without an undo handle whatever the row says.
      EXPECT_EQ(got.effect, 0) << where;
      EXPECT_FALSE(got.undo_kind) << where;
      // Leaves before the full comparisons below, which an unlisted call could not meet: its name
      // has a digest after the expected prefix, and its input also holds the method and the body.
      continue;
    }
    EXPECT_EQ(got.tool_name, c.tool_name) << where;
    EXPECT_EQ(canonical_json(got.tool_input), c.input) << where;
    // std::uint8_t is a character type on the usual platforms, so the casts make a failure print
    // plain numbers.
    EXPECT_EQ(int(got.effect), int(c.effect)) << where;
    EXPECT_EQ(got.undo_kind, c.undo_kind) << where;
    EXPECT_EQ(got.known, c.known) << where;
    // Keys in byte order, as the decision route keeps them.
    EXPECT_EQ(json_compact(got.tool_input), c.input) << where;
  }
}

// The raw message sits under "message" when a draft is created or updated, but at the top of the
// body when a message is sent, and the rows hold both shapes. A missing draft id becomes null,
// while a raw value that is not text becomes the empty recipient text. The query takes no part in
// an id, so "threads/t1?format=full" gives "t1", yet it stays in the path shown for an unlisted
// call.
TEST(ServiceCallTest, MailTable) {
  // The To header runs over two lines, so both must be joined before the list is split at its
  // commas. The second To comes after the blank line and is message text: reading it would add a
  // third recipient to the expected two.
  const std::string folded = b64(
      "From: me@example.com\r\nTo: \"Ann Lee\" <ann@example.com>,\r\n\tbob@example.org\r\n"
      "Subject: hi\r\n\r\nTo: not-a-header@example.com\r\n");
  const std::string reply_to = b64("Reply-To: r@example.com\r\nTO: c@example.com\r\nbcc: <d@example.com>\r\n\r\nx");
  // The refused rows differ in kind. In one, five encoded ".." segments follow the four segments
  // "gmail/v1/users/me", so they would climb above the root; in the other, "%252F" is an escape of
  // an escape. By contrast "/me/../me/drafts" stays inside the root and is read as the plain
  // drafts path.
  run({
      {"gmail", "POST", "/gmail/v1/users/me/drafts", R"({"message": {"raw": ")" + folded + R"("}})",
       "mcp__gmail__create_draft", R"({"to":"ann@example.com, bob@example.org"})"},
      {"gmail", "POST", "/gmail/v1/users/me/../me/drafts", R"({"message": {"raw": ")" + folded + R"("}})",
       "mcp__gmail__create_draft", R"({"to":"ann@example.com, bob@example.org"})"},
      {"gmail", "POST", "/gmail/v1/users/me/messages/send", R"({"raw": ")" + reply_to + R"("})",
       "mcp__gmail__send_email", R"({"to":"c@example.com, d@example.com"})", 2},
      {"gmail", "POST", "/gmail/v1/users/me/messages/send", R"({"raw": 12})", "mcp__gmail__send_email",
       R"({"to":""})", 2},
      {"gmail", "POST", "/gmail/v1/users/me/drafts/send", R"({"id": "r-1"})", "mcp__gmail__send_draft",
       R"({"draft":"r-1"})", 2},
      {"gmail", "POST", "/gmail/v1/users/me/drafts/send", "", "mcp__gmail__send_draft", R"({"draft":null})", 2},
      {"gmail", "PUT", "/gmail/v1/users/me/drafts/r-1", R"({"message": {"raw": ")" + reply_to + R"("}})",
       "mcp__gmail__update_draft", R"({"to":"c@example.com, d@example.com"})"},
      {"gmail", "GET", "/gmail/v1/users/me/labels", "", "mcp__gmail__list_messages", "{}"},
      {"gmail", "GET", "/gmail/v1/users/me/drafts/r-1", "", "mcp__gmail__get_draft", R"({"id":"r-1"})"},
      {"gmail", "GET", "/gmail/v1/users/me/threads/t1?format=full", "", "mcp__gmail__get_message",
       R"({"id":"t1"})"},
      {"gmail", "DELETE", "/gmail/v1/users/me/messages/m1", "", "mcp__gmail__delete_message", R"({"id":"m1"})",
       2},
      // The method is compared exactly.
      {"gmail", "post", "/gmail/v1/users/me/drafts", "{}", "mcp__gmail__call_unlisted",
       R"({"path":"/gmail/v1/users/me/drafts"})", 0, std::nullopt, false},
      {"gmail", "GET", "/gmail/v1/users/me/settings/filters", "",
       "mcp__gmail__call_unlisted",
       R"({"path":"/gmail/v1/users/me/settings/filters"})", 0, std::nullopt, false},
      {"gmail", "GET", "/gmail/v1/users/me/settings/filters?q=a/b", "",
       "mcp__gmail__call_unlisted",
       R"({"path":"/gmail/v1/users/me/settings/filters?q=a/b"})", 0, std::nullopt, false},
      {"gmail", "POST", "/gmail/v2/users/me/drafts", "{}", "mcp__gmail__call_unlisted",
       R"({"path":"/gmail/v2/users/me/drafts"})", 0, std::nullopt, false},
      // A path that does not read is the fallback for "/refused".
      {"gmail", "POST", "/gmail/v1/users/me/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/x", "{}",
       "mcp__gmail__call_unlisted", R"({"path":"/refused"})", 0, std::nullopt, false},
      {"gmail", "POST", "/gmail/v1/users/me/drafts%252F", "{}", "mcp__gmail__call_unlisted",
       R"({"path":"/refused"})", 0, std::nullopt, false},
  });
}

TEST(ServiceCallTest, MailRecipientsReadFoldedHeadersNamesAndBrackets) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"To: \"Ann Lee\" <ann@example.com>,\r\n\tbob@example.org\r\n\r\n", "ann@example.com, bob@example.org"},
      {"Reply-To: r@example.com\r\nSubject: x\r\n\r\n", ""},
      {"TO: c@example.com\r\nCC: Dee <d@example.com>, not an address\r\n\r\n", "c@example.com, d@example.com"},
      // LF only, and a message without any blank line is all headers.
      {"to: a@example.com\n\nCc: hidden@example.com\n", "a@example.com"},
      {"To: a@example.com\nBcc: b@example.com", "a@example.com, b@example.com"},
      // Brackets in the wrong order are not brackets; duplicates stay.
      {"To: x>y@example.com<\r\nCc: a@example.com, a@example.com\r\n\r\n",
       "x>y@example.com<, a@example.com, a@example.com"},
      // A continuation before any header continues nothing.
      {" to: a@example.com\r\nSubject: s\r\n\r\n", ""},
      {"To: first@example.com,\r\n second@example.com\r\n  , third@example.com\r\n\r\n",
       "first@example.com, second@example.com, third@example.com"},
  };
  // The message is wrapped in a named Json because mail_recipients takes a pointer. The unencoded
  // message is printed on failure, as the base64 text would be of little help.
  for (const auto& [message, expected] : cases) {
    const Json raw(b64(message));
    EXPECT_EQ(mail_recipients(&raw), expected) << message;
  }
  // Standard alphabet with padding decodes as well.
  const Json padded(base64_encode(as_bytes("To: z@example.com\r\n\r\n")));
  EXPECT_EQ(mail_recipients(&padded), "z@example.com");
  // Invalid UTF-8 is replaced, not dropped.
  const Json broken(b64("To: \xff<e@example.com>\r\n\r\n"));
  // The bad byte is in the display name, so the address between the brackets must survive it. The
  // escape "\xff" ends at "<" because that is not a hex digit; a digit or a letter from a to f
  // placed right after it would be read as part of the escape.
  EXPECT_EQ(mail_recipients(&broken), "e@example.com");
  // Text that does not decode, a number, a null and an array all give the empty text. The array
  // holds a readable To line, so its result shows that the value is not searched for texts inside
  // it.
  for (const Json& bad : {Json("not base64 !"), Json(5), Json(nullptr), parsed(R"(["To: a@b.c"])")}) {
    EXPECT_EQ(mail_recipients(&bad), "") << canonical_json(bad);
  }
  // A null pointer stands for a member that is absent, which is a separate case from the JSON null
  // in the loop above.
  EXPECT_EQ(mail_recipients(nullptr), "");
}

TEST(ServiceCallTest, DocumentsTable) {
  const std::string long_text(70, 'x');
  run({
      {"docs", "POST", "/v1/documents", R"({"title": "Plan"})", "mcp__docs__create_document",
       R"({"title":"Plan"})"},
      {"docs", "POST", "/v1/documents", "", "mcp__docs__create_document", R"({"title":null})"},
      {"docs", "GET", "/v1/documents/abc", "", "mcp__docs__read_document", R"({"id":"abc"})"},
      {"docs", "POST", "/v1/documents/abc:batchUpdate",
       R"({"requests": [{"insertText": {"text": "hi", "location": {"index": 1}}}]})", "mcp__docs__edit_document",
       R"({"id":"abc"})"},
      {"docs", "POST", "/v1/documents/abc:batchUpdate",
       R"({"requests": [{"insertInlineImage": {"uri": "https://IMG.Example.COM/a.png", "location": {}}}]})",
       "mcp__docs__edit_document", R"({"id":"abc","url":"https://img.example.com/"})"},
      {"docs", "POST", "/v1/documents/abc:batchUpdate",
       R"({"requests": [{"insertInlineImage": {"uri": ")" + long_text + R"("}}]})", "mcp__docs__edit_document",
       R"({"id":"abc","url":"https://)" + std::string(60, 'x') + R"(/"})"},
      {"docs", "POST", "/v1/documents/abc:batchUpdate", R"({"requests": [{"insertInlineImage": {"uri": 7}}]})",
       "mcp__docs__edit_document", R"({"id":"abc","url":"https://?/"})"},
      {"docs", "POST", "/v1/documents/abc:batchUpdate", "{}", "mcp__docs__edit_document", R"({"id":"abc"})"},
      {"docs", "PUT", "/v1/documents/abc", "{}", "mcp__docs__call_unlisted",
       R"({"path":"/v1/documents/abc"})", 0, std::nullopt, false},
      // Documents paths under drive/ belong to the file-storage table, and
      // so does their fallback's name.
      {"docs", "POST", "//drive/v3/files/f1/permissions", R"({"emailAddress": "a@example.com", "role": "writer"})",
       "mcp__drive__share_file", R"({"id":"f1","role":"writer","to":"a@example.com","type":null})", 1,
       "drive-permission"},
      {"docs", "GET", "/drive/v2/files", "", "mcp__drive__call_unlisted", R"({"path":"/drive/v2/files"})",
       0, std::nullopt, false},
  });
}

TEST(ServiceCallTest, DocumentsScanReportsUnlistedKindsAndUriHosts) {
  struct ScanCase {
    std::string body;
    DocsEditScan scan;
  };
  // A kind used by two requests is reported once, as insertInlineImage is in the second row, but
  // "?" is repeated for each request that is not an object. An empty request list is still a list
  // and reports nothing, while an object under "requests" counts as no list. The port is left out
  // of the host, so "b.example:8080" gives "b.example".
  const std::vector<ScanCase> cases = {
      {R"({"requests": [{"insertText": {}}, {"deletePositionedObject": {}}]})", {{}, {}}},
      {R"({"requests": [{"insertInlineImage": {"uri": "https://A.example/x"}}, {"insertInlineImage": {}},
                        {"replaceImage": {"imageUri": "http://b.example:8080/y"}}]})",
       {{"a.example", "b.example"}, {"insertInlineImage", "replaceImage"}}},
      {R"({"requests": {"insertText": {}}})", {{}, {"?"}}},
      {R"({"requests": [1, "x", {"insertText": {}}]})", {{}, {"?", "?"}}},
      {"null", {{}, {"?"}}},
      // Every member whose name ends in uri, in any case and at any depth;
      // repeated hosts once, each value that is no text "?" every time.
      {R"({"requests": [], "a": [{"sourceURI": "https://x.example/"}, {"URI": "https://X.EXAMPLE/2"}],
          "b": {"uri": null, "c": {"Uri": ["https://y.example/"], "fooUri": {"uri": "https://z.example"}}},
          "d": {"uri": 1}})",
       {{"x.example", "?", "?", "z.example", "?"}, {}}},
      {R"({"requests": [], "uri": "ftp-like text"})", {{"ftp-like text"}, {}}},
  };
  // The comparison covers both vectors element by element, so order and repeats count. In the deep
  // row, "Uri" holds an array and gives "?" without y.example being read, since a text in an array
  // has no member name. "fooUri" holds an object: it gives "?" and is still entered, which finds
  // z.example.
  for (const ScanCase& c : cases) EXPECT_EQ(docs_edit_scan(parsed(c.body)), c.scan) << c.body;
  EXPECT_EQ(doc_id_of("abc:batchUpdate"), "abc");
  // A segment without the marker comes back whole.
  EXPECT_EQ(doc_id_of("abc"), "abc");
  // The cut is at the first marker; cutting at the last one would leave "a:batchUpdate" as the id.
  EXPECT_EQ(doc_id_of("a:batchUpdate:batchUpdate"), "a");
  // A kind added to this table is no longer reported by the scan. The fixed count makes such a
  // change fail here until the number is changed with it.
  EXPECT_EQ(std::size(kKnownDocRequests), 31u);
}

// Creating a file and changing one share the name update_file, and their input holds the file's
// name but not its id. Sharing carries an undo kind and deletion does not. In the last row "%2F"
// is decoded before the path is split, so the call is a DELETE on "f1/permissions", which no row
// of the table matches; it must not pass as the deletion of one file with a strange id.
TEST(ServiceCallTest, FileStorageTable) {
  run({
      {"drive", "GET", "/drive/v3/files?q=x", "", "mcp__drive__list_files", "{}"},
      {"drive", "GET", "/drive/v3/about", "", "mcp__drive__list_files", "{}"},
      {"drive", "GET", "/drive/v3/files/f1", "", "mcp__drive__get_file", R"({"id":"f1"})"},
      {"drive", "POST", "/drive/v3/files", R"({"name": "n.txt"})", "mcp__drive__update_file", R"({"name":"n.txt"})"},
      {"drive", "PATCH", "/drive/v3/files/f1", R"({"name": "m"})", "mcp__drive__update_file", R"({"name":"m"})"},
      {"drive", "PUT", "/drive/v3/files/f1", "{}", "mcp__drive__update_file", R"({"name":null})"},
      {"drive", "POST", "/drive/v3/files/f1/permissions",
       R"({"emailAddress": "x@example.com", "role": "reader", "type": "user"})", "mcp__drive__share_file",
       R"({"id":"f1","role":"reader","to":"x@example.com","type":"user"})", 1, "drive-permission"},
      {"drive", "DELETE", "/drive/v3/files/f1", "", "mcp__drive__delete_file", R"({"id":"f1"})", 2},
      {"drive", "DELETE", "/drive/v3/files", "", "mcp__drive__call_unlisted",
       R"({"path":"/drive/v3/files"})", 0, std::nullopt, false},
      {"drive", "POST", "/upload/drive/v3/files", "{}", "mcp__drive__call_unlisted",
       R"({"path":"/upload/drive/v3/files"})", 0, std::nullopt, false},
      // An encoded slash is a slash here too: the id cannot hide one.
      {"drive", "DELETE", "/drive/v3/files/f1%2Fpermissions", "", "mcp__drive__call_unlisted",
       R"({"path":"/drive/v3/files/f1/permissions"})", 0, std::nullopt, false},
  });
}

// For an existing object the body is tried in a fixed order: DELETED, then a budget or ACTIVE,
// then PAUSED, and anything else is a plain update. Creation under an account turns the middle of
// this round: there PAUSED wins over a budget, so an ad sent with PAUSED and a daily budget of 1
// is a paused draft. Without PAUSED it is a launch, even when the body is "{}". Status texts are
// matched exactly, so "paused" is just an update.
TEST(ServiceCallTest, AdvertisingTable) {
  // The daily budget is taken first, and its mere presence settles the choice. With "5.5" daily
  // and 100 lifetime the amount is null, not 100, because a fraction does not read and the other
  // budget must not stand in for it. A daily budget given twice, as 1 and 2, is null as well. The
  // path rows show that the version needs both its "v" and its dot, and that creation needs an
  // account starting with "act_".
  run({
      {"meta", "GET", "/v19.0/act_1/insights", "", "mcp__meta__get_insights", "{}"},
      {"meta", "GET", "/v19.0", "", "mcp__meta__get_objects", "{}"},
      {"meta", "GET", "/v19.0/123?fields=name", "", "mcp__meta__get_objects", "{}"},
      // A budget wins over PAUSED; DELETED wins over a budget.
      {"meta", "POST", "/v19.0/123", R"({"status": "PAUSED", "daily_budget": "500"})",
       "mcp__meta__spend_budget_change", R"({"amount_cents":500,"id":"123"})", 1},
      {"meta", "POST", "/v19.0/123", R"({"status": "DELETED", "daily_budget": 500})", "mcp__meta__delete_object",
       R"({"id":"123"})", 2},
      {"meta", "POST", "/v19.0/123", R"({"lifetime_budget": 9000})", "mcp__meta__spend_budget_change",
       R"({"amount_cents":9000,"id":"123"})", 1},
      {"meta", "POST", "/v19.0/123", R"({"status": "ACTIVE"})", "mcp__meta__spend_budget_change",
       R"({"amount_cents":null,"id":"123"})", 1},
      {"meta", "POST", "/v19.0/123", R"({"status": "PAUSED"})", "mcp__meta__pause_object", R"({"id":"123"})"},
      {"meta", "POST", "/v19.0/123", R"({"status": "paused"})", "mcp__meta__update_object", R"({"id":"123"})"},
      {"meta", "POST", "/v19.0/123", R"({"name": "x"})", "mcp__meta__update_object", R"({"id":"123"})"},
      // A budget that does not read is still a change of spending, never a
      // plain pause, and never replaced by the other budget.
      {"meta", "POST", "/v19.0/123", R"({"status": "PAUSED", "daily_budget": "NaN"})",
       "mcp__meta__spend_budget_change", R"({"amount_cents":null,"id":"123"})", 1},
      {"meta", "POST", "/v19.0/123", R"({"daily_budget": "5.5", "lifetime_budget": 100})",
       "mcp__meta__spend_budget_change", R"({"amount_cents":null,"id":"123"})", 1},
      {"meta", "POST", "/v19.0/123", R"({"status": "PAUSED", "daily_budget": 1, "daily_budget": 2})",
       "mcp__meta__spend_budget_change", R"({"amount_cents":null,"id":"123"})", 1},
      {"meta", "POST", "/v19.0/act_1/campaigns", "{}", "mcp__meta__spend_launch_ads",
       R"({"account":"act_1","amount_cents":null,"kind":"campaigns"})", 1, "meta-pause"},
      {"meta", "POST", "/v19.0/act_1/adsets", R"({"daily_budget": " 2500 "})", "mcp__meta__spend_launch_ads",
       R"({"account":"act_1","amount_cents":2500,"kind":"adsets"})", 1, "meta-pause"},
      {"meta", "POST", "/v19.0/act_1/ads", R"({"status": "PAUSED", "daily_budget": 1})",
       "mcp__meta__create_paused_draft", R"({"account":"act_1","kind":"ads"})"},
      {"meta", "POST", "/v19.0/1/campaigns", "{}", "mcp__meta__call_unlisted",
       R"({"path":"/v19.0/1/campaigns"})", 0, std::nullopt, false},
      {"meta", "POST", "/19.0/act_1/campaigns", "{}", "mcp__meta__call_unlisted",
       R"({"path":"/19.0/act_1/campaigns"})", 0, std::nullopt, false},
      {"meta", "POST", "/v19/act_1/campaigns", "{}", "mcp__meta__call_unlisted",
       R"({"path":"/v19/act_1/campaigns"})", 0, std::nullopt, false},
      {"meta", "DELETE", "/v19.0/123", "", "mcp__meta__delete_object", R"({"id":"123"})", 2},
      {"meta", "DELETE", "/v19.0/act_1/ads", "", "mcp__meta__call_unlisted",
       R"({"path":"/v19.0/act_1/ads"})", 0, std::nullopt, false},
  });
}

// A payment intent is split by "confirm": true or the text "true" gives effect 2 and no undo kind,
// while an absent value or "True" gives effect 1 with an undo kind. Charges, refunds, payouts and
// transfers have effect 2 in each row here.
TEST(ServiceCallTest, PaymentsTable) {
  // Subscriptions and checkouts report a null amount even when the body has "amount": 5, so a
  // caller cannot take that number for the real price. A capture does read its amount, "700"
  // giving 700, and a confirm without a body gives null under the same tool name. Members the body
  // lacks are written as null rather than left out, which keeps the input's keys the same for each
  // tool.
  run({
      {"stripe", "GET", "/v1/customers/c1", "", "mcp__stripe__get_object", "{}"},
      {"stripe", "POST", "/v1/payment_intents", R"({"amount": "1999", "currency": "eur", "confirm": "true"})",
       "mcp__stripe__create_payment",
       R"({"amount_cents":1999,"currency":"eur","customer":null,"payment_method":null})", 2},
      {"stripe", "POST", "/v1/payment_intents", R"({"amount": 1999, "currency": "eur", "confirm": true})",
       "mcp__stripe__create_payment",
       R"({"amount_cents":1999,"currency":"eur","customer":null,"payment_method":null})", 2},
      {"stripe", "POST", "/v1/payment_intents", R"({"amount": "1999", "currency": "eur", "customer": "cus_1"})",
       "mcp__stripe__create_payment",
       R"({"amount_cents":1999,"currency":"eur","customer":"cus_1","payment_method":null})", 1,
       "stripe-payment-intent"},
      {"stripe", "POST", "/v1/payment_intents", R"({"amount": "10", "confirm": "True"})",
       "mcp__stripe__create_payment", R"({"amount_cents":10,"currency":null,"customer":null,"payment_method":null})",
       1, "stripe-payment-intent"},
      {"stripe", "POST", "/v1/charges", R"({"amount": 19.99, "currency": "usd"})", "mcp__stripe__create_charge",
       R"({"amount_cents":null,"currency":"usd","customer":null})", 2},
      {"stripe", "POST", "/v1/charges", R"({"amount": " 42 "})", "mcp__stripe__create_charge",
       R"({"amount_cents":42,"currency":null,"customer":null})", 2},
      {"stripe", "POST", "/v1/refunds", R"({"amount": "5", "charge": "ch_1"})", "mcp__stripe__create_refund",
       R"({"amount_cents":5,"charge":"ch_1","currency":null,"payment_intent":null})", 2},
      {"stripe", "POST", "/v1/payouts", R"({"amount": "5", "destination": "ba_1"})", "mcp__stripe__create_payout",
       R"({"amount_cents":5,"currency":null,"destination":"ba_1"})", 2},
      {"stripe", "POST", "/v1/transfers", R"({"amount": "5", "destination": "acct_1"})",
       "mcp__stripe__create_transfer", R"({"amount_cents":5,"currency":null,"destination":"acct_1"})", 2},
      {"stripe", "POST", "/v1/subscriptions", R"({"customer": "cus_1", "amount": 5, "currency": "eur"})",
       "mcp__stripe__subscribe_customer", R"({"amount_cents":null,"customer":"cus_1"})", 1, "stripe-subscription"},
      {"stripe", "POST", "/v1/checkout/sessions", R"({"amount": 5})", "mcp__stripe__create_checkout",
       R"({"amount_cents":null,"customer":null})", 1, "stripe-checkout"},
      {"stripe", "POST", "/v1/payment_intents/pi_1/cancel", "", "mcp__stripe__cancel_intent", R"({"id":"pi_1"})", 2},
      {"stripe", "POST", "/v1/payment_intents/pi_1/confirm", "", "mcp__stripe__confirm_payment",
       R"({"amount_cents":null,"id":"pi_1"})", 2},
      {"stripe", "POST", "/v1/payment_intents/pi_1/capture", R"({"amount": "700"})", "mcp__stripe__confirm_payment",
       R"({"amount_cents":700,"id":"pi_1"})", 2},
      {"stripe", "POST", "/v1/checkout/sessions/cs_1/expire", "", "mcp__stripe__expire_session", R"({"id":"cs_1"})"},
      {"stripe", "DELETE", "/v1/subscriptions/sub_1", "", "mcp__stripe__cancel_subscription", R"({"id":"sub_1"})", 2},
      {"stripe", "DELETE", "/v1/customers/cus_1", "", "mcp__stripe__delete_customer", R"({"id":"cus_1"})", 2},
      {"stripe", "POST", "/v1/customers", "{}", "mcp__stripe__call_unlisted", R"({"path":"/v1/customers"})",
       0, std::nullopt, false},
      {"stripe", "POST", "/v2/payment_intents", "{}", "mcp__stripe__call_unlisted",
       R"({"path":"/v2/payment_intents"})", 0, std::nullopt, false},
  });
}

// What counts is how the number is written, not its value: 1e3 and 1999.0 are whole but are
// refused as floats. 18446744073709551615 fits 64 unsigned bits and must give none, as a careless
// conversion to a signed number would turn it into -1. Both ends of the signed range are still
// accepted.
TEST(ServiceCallTest, AmountsReadOnlyWholeNumbers) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"1999", 1999},
      {R"("1999")", 1999},
      {R"(" 42 ")", 42},
      {R"("+42")", 42},
      {R"("-5")", -5},
      {"-5", -5},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {R"("9223372036854775807")", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {R"("9223372036854775808")", std::nullopt},
      {"19.99", std::nullopt},
      {R"("19.99")", std::nullopt},
      {"1e3", std::nullopt},
      {"1999.0", std::nullopt},
      {R"("1e3")", std::nullopt},
      {R"("NaN")", std::nullopt},
      {R"("nan")", std::nullopt},
      {R"("Infinity")", std::nullopt},
      {R"("-inf")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("  ")", std::nullopt},
      {R"("0x10")", std::nullopt},
      {R"("1_000")", std::nullopt},
      {R"("1,000")", std::nullopt},
      {R"("+-5")", std::nullopt},
      {R"("++5")", std::nullopt},
      {R"("--5")", std::nullopt},
      {R"("5 5")", std::nullopt},
      {"[1]", std::nullopt},
      {R"(["1"])", std::nullopt},
      {R"({"value": 1})", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  // A literal that failed to parse would turn into a default Json and could agree with a row that
  // expects none. The expectation inside parsed is what reports that case.
  for (const auto& [text, amount] : cases) {
    const Json v = parsed(text);
    EXPECT_EQ(json_amount(&v), amount) << text;
  }
  EXPECT_EQ(json_amount(nullptr), std::nullopt);
}

// An unlisted call is never read by its method or its path words as a send,
// a payment or a deletion it may not be: it is an unknown tool, asked with
// the call shown. Each call shape has its own name, so an answer for one
// never covers another.
TEST(ServiceCallTest, UnlistedCallsAreShownNotGuessed) {
  // There is no expected result here, because what must come out is derived from the call itself:
  // the same method, the same path with its query, and a name unlike the others.
  struct Case {
    std::string service;
    std::string method;
    std::string path;
    std::string body;
  };
  // Several paths sit right beside listed ones or hold telling words, such as "send_money" under a
  // payment intent and "batchDelete" under messages. A classifier that matched on prefixes or
  // words would take them for listed calls.
  const std::vector<Case> cases = {
      {"stripe", "POST", "/v1/customers", R"({"email":"a@example.com","name":"Ann","metadata":{"k":"v"}})"},
      {"stripe", "POST", "/v1/payment_intents/pi_1/send_money", "{}"},
      {"gmail", "POST", "/gmail/v1/users/me/messages/m1/modify", R"({"removeLabelIds":["UNREAD"]})"},
      {"gmail", "POST", "/gmail/v1/users/me/messages/batchDelete", R"({"ids":["m1"]})"},
      {"drive", "POST", "/upload/drive/v3/files?uploadType=media", ""},
      {"meta", "POST", "/v19.0/act_1/adcreatives", R"({"name":"x"})"},
  };
  std::vector<std::string> names;
  for (const Case& c : cases) {
    const Json body = c.body.empty() ? Json() : parsed(c.body);
    const ClassifiedCall got = classify_service_call(c.service, c.method, c.path, body);
    EXPECT_FALSE(got.known) << c.path;
    // The action is worked out from the tool name alone. The generic name holds the service and a
    // digest but no words of the path, so "send_money" cannot turn the call into a send.
    EXPECT_EQ(mcp_named_action(got.tool_name), ActionKind::Write) << c.path << " " << got.tool_name;
    EXPECT_EQ(json_str_ref(got.tool_input, "method"), c.method);
    EXPECT_EQ(json_str_ref(got.tool_input, "path"), c.path);
    names.push_back(got.tool_name);
    // The same call is named the same way each time.
    EXPECT_EQ(classify_service_call(c.service, c.method, c.path, body).tool_name, got.tool_name);
  }
  // std::unique drops only neighbouring equal elements, so the names must be sorted first. It
  // returns the end of the range exactly when no two names are equal.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
  // The same path under another method is another call.
  EXPECT_NE(classify_service_call("stripe", "GET", "/v1/customers", Json()).tool_name,
            classify_service_call("stripe", "POST", "/v1/customers", Json()).tool_name);

  // The body's members are shown, long texts and nested values cut.
  const ClassifiedCall create = classify_service_call(
      "stripe", "POST", "/v1/customers",
      parsed(R"({"email":"a@example.com","description":")" + std::string(300, 'x') + R"(","metadata":{"k":"v"}})"));
  // Points into create.tool_input, so create has to outlive the checks below.
  const Json* shown = create.tool_input.find("body");
  // Fatal, unlike the other checks, because the lines below dereference the pointer.
  ASSERT_TRUE(shown != nullptr && shown->is_object()) << json_compact(create.tool_input);
  EXPECT_EQ(json_str_ref(*shown, "email"), "a@example.com");
  // A nested value is shown as a text holding its compact JSON, not as an object, so it is read
  // here as a string.
  EXPECT_EQ(json_str_ref(*shown, "metadata"), R"({"k":"v"})");
  // The 300 characters are cut to the first 200, followed by one ellipsis character that marks the
  // cut.
  EXPECT_EQ(json_str_ref(*shown, "description"), std::string(200, 'x') + "\u2026");
}

// The service id is matched in exact case: "KRAKEN" gets the generic name, with its capitals kept,
// while "kraken" goes to the exchange classifier.
TEST(ServiceCallTest, OtherServicesAreTheFallbackOrAnExchange) {
  // "%57" decodes to "W", so the encoded withdrawal is recognised and keeps effect 2; passed on
  // undecoded, it would not match by its name. The last path climbs twice from the single segment
  // "0", so it is refused and gets the generic name even though the service is an exchange.
  run({
      {"slack", "POST", "/api/chat.postMessage", "{}", "mcp__slack__call_unlisted",
       R"({"path":"/api/chat.postMessage"})", 0, std::nullopt, false},
      {"slack", "GET", "/", "", "mcp__slack__call_unlisted", R"({"path":"/"})", 0, std::nullopt, false},
      {"KRAKEN", "GET", "/0/public/Ticker", "", "mcp__KRAKEN__call_unlisted",
       R"({"path":"/0/public/Ticker"})", 0, std::nullopt, false},
      {"kraken", "GET", "/0/public/Ticker?pair=XBTUSD", "", "mcp__kraken__get_market", "{}"},
      // The exchange classifier receives the decoded form.
      {"kraken", "POST", "/0/private/%57ithdraw", R"({"asset": "XBT"})", "mcp__kraken__withdraw_funds",
       R"({"asset":"XBT","path":"/0/private/Withdraw"})", 2},
      {"kraken", "POST", "/0/%2e%2e/%2e%2e/private/AddOrder", "{}", "mcp__kraken__call_unlisted",
       R"({"path":"/refused"})", 0, std::nullopt, false},
  });
}

}  // namespace
}  // namespace korva
