// The tray's menu, its six states, and the status poller against a
// recording view and a scripted service.

#include "desktop/host/core/tray.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <deque>
#include <set>

#include "core/foundation/json_read.hpp"
#include "desktop/host/core/app_files.hpp"
#include "desktop/host/core/state_words.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

// The tests go from fixed data to behaviour: the menu and state tables, then the two classifiers
// as pure functions over hand-written replies, then the poller and its loop. For the last group
// ScriptedService plays the service and RecordingView the tray; both write down what they are
// asked, so a test can compare exact sequences and also see that nothing was asked. The helpers
// ok, listed_ask and asks_list build replies, and applied builds the log one change of state
// should leave. The loop tests also use a marker file in a temporary folder.
TEST(TrayMenu, EightItemsWithExactTextsAndBodies) {
  // One text holds the whole menu, so a change in order, wording, initial state or request shows
  // up in a single comparison. An item without a request ends after its on or off.
  std::string shown;
  for (const TrayMenuItem& item : tray_menu_items()) {
    shown += std::string(item.id) + "|" + std::string(item.text) + "|" + (item.enabled_at_creation ? "on" : "off");
    if (item.request) {
      shown += "|" + std::string(item.request->method) + " " + std::string(item.request->path) + " " +
               std::string(item.request->body);
    }
    shown += "\n";
  }
  EXPECT_EQ(shown,
            "open|Open Korva|on\n"
            "pause15|Pause Korva for 30 minutes|on|POST /v1/korva/pause {\"secs\":1800}\n"
            "pause60|Pause Korva for 1 hour|on|POST /v1/korva/pause {\"secs\":3600}\n"
            "pause-open|Pause Korva until I resume|on|POST /v1/korva/pause {\"secs\":null}\n"
            "resume-korva|Resume Korva|off|POST /v1/korva/resume {}\n"
            "pause|Pause small questions for 1 hour|on|POST /v1/pause {\"secs\":3600}\n"
            "stop|Stop everything|on|POST /v1/kill {}\n"
            "quit|Quit Korva|on\n");

  std::string created;
  for (std::string_view id : tray_item_creation_order()) created += std::string(id) + " ";
  // Creation order differs from display order: pause is created second but shown sixth, after
  // resume-korva.
  EXPECT_EQ(created, "open pause pause15 pause60 pause-open resume-korva stop quit ");

  // Ids are compared byte by byte, so another case or a trailing space finds no item.
  EXPECT_EQ(tray_menu_item("Open"), nullptr);
  EXPECT_EQ(tray_menu_item("pause60 "), nullptr);
  ASSERT_NE(tray_menu_item("pause60"), nullptr);
}

TEST(TrayMenu, ClickedItemsSendTheirRequestOnly) {
  std::vector<std::string> sent;
  ServiceRequestFn record = [&](std::string_view m, std::string_view p, std::string_view b) -> ServiceResult {
    sent.push_back(std::string(m) + " " + std::string(p) + " " + std::string(b));
    return std::unexpected(std::string("no daemon"));  // a failure is dropped
  };
  // Of the five ids only stop and pause carry a request; open and quit are known items without
  // one, and unknown is no item. The calls go on after the first failure because the outcome is
  // not looked at.
  for (std::string_view id : {"stop", "open", "quit", "unknown", "pause"}) send_tray_request(id, record);
  EXPECT_EQ(sent, (std::vector<std::string>{"POST /v1/kill {}", "POST /v1/pause {\"secs\":3600}"}));
}

TEST(TrayStates, TooltipsAndEnabledItems) {
  struct Case {
    TrayKey key;
    std::string_view tooltip;
    bool resume;
    bool pause;
  };
  // The three escaped bytes are the UTF-8 form of the dash U+2014. The space after them also ends
  // the last hex escape, which would otherwise take in a following hex digit. Only paused enables
  // resume and disables the pause items.
  const Case cases[] = {
      {TrayKey::stopped, "Korva \xE2\x80\x94 stopped", false, true},
      {TrayKey::asking, "Korva \xE2\x80\x94 your turn", false, true},
      {TrayKey::second, "Korva \xE2\x80\x94 waiting for a second key", false, true},
      {TrayKey::paused, "Korva \xE2\x80\x94 paused: your Agents run without checks", true, false},
      {TrayKey::calm, "Korva \xE2\x80\x94 all calm", false, true},
      {TrayKey::down, "Korva \xE2\x80\x94 not running", false, true},
  };
  for (const Case& c : cases) {
    const TrayStateRow& row = tray_state_row(c.key);
    EXPECT_EQ(row.tooltip, c.tooltip);
    EXPECT_EQ(row.resume_enabled, c.resume) << c.tooltip;
    EXPECT_EQ(row.pause_enabled, c.pause) << c.tooltip;
  }
  // Until the first poll the tray bears the calm text, so the text at creation must be the same as
  // the one the calm row gives later.
  EXPECT_EQ(tray_creation_tooltip(), tray_state_row(TrayKey::calm).tooltip);
  EXPECT_EQ(tray_picture_key(TrayKey::down), TrayKey::stopped);
  EXPECT_EQ(tray_picture_key(TrayKey::paused), TrayKey::paused);
  EXPECT_EQ(tray_picture_key(TrayKey::second), TrayKey::calm);
}

// The page reads the same table when it is built; the program holds what the
// file says, state by state, and every tooltip names the page's word.
TEST(TrayStates, WordsAreThePagesTable) {
  auto file = parse_json(testing::read_file(KORVA_STATE_WORDS_TABLE));
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->is_object());
  // Equal sizes together with the lookup of each row below show that the file holds no state the
  // program lacks.
  EXPECT_EQ(file->as_object().size(), state_words_table().size());
  for (const StateWordsRow& row : state_words_table()) {
    const Json* entry = file->find(row.state);
    ASSERT_NE(entry, nullptr) << row.state;
    // Both members are checked before they are dereferenced, so a missing one fails with the
    // state's name instead of crashing the test.
    ASSERT_NE(entry->find("word"), nullptr) << row.state;
    ASSERT_NE(entry->find("tray"), nullptr) << row.state;
    EXPECT_EQ(entry->find("word")->as_string(), row.word);
    EXPECT_EQ(entry->find("tray")->as_string(), row.tray);
    std::string lower(row.word);
    // tolower is undefined for negative values other than EOF, hence the cast through unsigned
    // char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only the beginning is compared because a tooltip may go on after the word, as the one for
    // paused does.
    EXPECT_TRUE(row.tray.starts_with("Korva \u2014 " + lower)) << row.tray;
  }
  // The two sides use different names for one state: TrayKey::calm corresponds to the table's
  // "running".
  const std::pair<TrayKey, std::string_view> states[] = {
      {TrayKey::stopped, "stopped"}, {TrayKey::asking, "asking"}, {TrayKey::second, "second"},
      {TrayKey::paused, "paused"},   {TrayKey::calm, "running"},  {TrayKey::down, "down"}};
  for (const auto& [key, state] : states) EXPECT_EQ(tray_state_row(key).tooltip, state_words(state).tray) << state;
  // "calm" is a key name and no state of the table, so the lookup falls through to the last row,
  // which must be that of down.
  EXPECT_EQ(state_words("calm").state, "down");
  // While the service does not answer, nothing says calm or active.
  for (std::string_view said : {state_words("down").word, state_words("down").tray}) {
    EXPECT_EQ(said.find("calm"), std::string_view::npos);
    EXPECT_EQ(said.find("active"), std::string_view::npos);
  }
}

ServiceResult ok(std::string body) { return ServiceReply{200, std::move(body)}; }

TEST(TrayClassifier, SortsEveryOutcomeIntoOneState) {
  struct Case {
    ServiceResult outcome;
    TrayKey key;
  };
  // The first check that applies decides: killed comes before waiting, and waiting before
  // korva_paused, so the case with killed true, waiting 3 and korva_paused set ends in stopped. A
  // member of the wrong type is passed over: killed as the text "true" with waiting 3 gives
  // asking. 18446744073709551615 is the largest 64-bit unsigned value and still counts, while
  // 99999999999999999999 does not fit and is no unsigned integer. A vertical tab is not JSON white
  // space, so the body ending in one is refused.
  const Case cases[] = {
      // The request failed, or the reply is not the overview.
      {std::unexpected(std::string("Connection refused")), TrayKey::down},
      {std::unexpected(std::string("no daemon")), TrayKey::down},
      {ServiceReply{401, "{\"error\":\"unauthorized\"}"}, TrayKey::down},
      {ServiceReply{503, "{\"error\":\"rules_not_verified\"}"}, TrayKey::down},
      {ServiceReply{204, "{}"}, TrayKey::down},
      {ServiceReply{500, "{\"korva_paused\":{\"until\":null}}"}, TrayKey::down},
      // Not exactly one JSON value followed by white space.
      {ok("<!doctype html><html><body>hi</body></html>"), TrayKey::down},
      {ok(""), TrayKey::down},
      {ok(" \t\r\n"), TrayKey::down},
      {ok("{} {}"), TrayKey::down},
      {ok("{\"today\":{\"waiting\":2}}x"), TrayKey::down},
      {ok("{\"today\":{\"waiting\":2}}\v"), TrayKey::down},
      {ok("{\"today\":{\"waiting\":2}"), TrayKey::down},
      {ok("{} \t\r\n"), TrayKey::calm},
      // killed, only as the JSON value true.
      {ok(R"({"killed":true,"today":{"waiting":3},"korva_paused":{}})"), TrayKey::stopped},
      {ok(R"({"killed":"true","today":{"waiting":3}})"), TrayKey::asking},
      {ok(R"({"killed":1})"), TrayKey::calm},
      {ok(R"({"killed":false,"korva_paused":null})"), TrayKey::calm},
      // waiting, only as a non-negative integer without fraction or exponent.
      {ok(R"({"today":{"waiting":2},"korva_paused":{"until":null}})"), TrayKey::asking},
      {ok(R"({"today":{"waiting":18446744073709551615}})"), TrayKey::asking},
      {ok(R"({"today":{"waiting":0},"korva_paused":{"until":1700000000}})"), TrayKey::paused},
      {ok(R"({"today":{"waiting":1.0}})"), TrayKey::calm},
      {ok(R"({"today":{"waiting":2.0}})"), TrayKey::calm},
      {ok(R"({"today":{"waiting":1e3}})"), TrayKey::calm},
      {ok(R"({"today":{"waiting":-1}})"), TrayKey::calm},
      {ok(R"({"today":{"waiting":-0}})"), TrayKey::calm},
      {ok(R"({"today":{"waiting":"1"}})"), TrayKey::calm},
      {ok(R"({"today":{"waiting":99999999999999999999}})"), TrayKey::calm},
      {ok(R"({"today":[{"waiting":1}]})"), TrayKey::calm},
      {ok(R"({"waiting":1})"), TrayKey::calm},
      // korva_paused, present and not null.
      {ok(R"({"korva_paused":false})"), TrayKey::paused},
      {ok(R"({"korva_paused":0})"), TrayKey::paused},
      {ok(R"({"korva_paused":""})"), TrayKey::paused},
      {ok(R"({"korva_paused":{"until":1700000000}})"), TrayKey::paused},
      {ok(R"({"korva_paused":null})"), TrayKey::calm},
      {ok(R"({})"), TrayKey::calm},
      // Something that is no object is not the overview.
      {ok(R"([{"killed":true}])"), TrayKey::down},
      {ok("3"), TrayKey::down},
      {ok("null"), TrayKey::down},
      // The stand-in overview of a service that trusts no rule set.
      {ok(R"({"rules_not_verified":true,"killed":false,"today":{"waiting":0}})"), TrayKey::down},
      {ok(R"({"rules_not_verified":false})"), TrayKey::calm},
      {ok(R"({"rules_not_verified":"true"})"), TrayKey::calm},
      {ok(R"({"rules_not_verified":false,"rules_not_verified":true})"), TrayKey::stopped},
      // A repeated member can be read two ways: not read at all.
      {ok(R"({"killed":false,"killed":true})"), TrayKey::stopped},
      {ok(R"({"today":{"waiting":0,"waiting":4}})"), TrayKey::stopped},
      {ok(R"({"korva_paused":null,"korva_paused":{}})"), TrayKey::stopped},
  };
  for (const Case& c : cases) {
    // error() may be read only when there is no reply, so the label is built from whichever side
    // exists.
    const std::string label = c.outcome ? std::to_string(c.outcome->status) + " " + c.outcome->body : c.outcome.error();
    // The names are compared instead of the keys so that a failure prints words and not enum
    // numbers.
    EXPECT_EQ(tray_key_name(classify_overview(c.outcome)), tray_key_name(c.key)) << label;
  }
}

// One ask of GET /v1/asks as the service lists it, with its second key's
// member: null when no second key is needed, else whether the person's own
// key is in.
std::string listed_ask(std::string_view id, std::string_view status, std::string_view second_key) {
  // second_key is pasted in as raw JSON, so "null" becomes the JSON null and a caller can pass an
  // object with a repeated key. The id and status go between quotes without escaping. The
  // classifier reads only status and second_key; the other members give it a full entry to look
  // past.
  return R"({"action":"push","agent":"claude-code","answer_by":null,"connector_parked":false,"created":1700000000,)"
         R"("id":")" + std::string(id) + R"(","provenance":[],"reason":"rule_asks",)"
         R"("recommendation":{"reason":"none","suggest":"no"},"scope":"","script":[],"second_key":)" +
         std::string(second_key) + R"(,"service":"shell","shown":{"cwd":"/home/ann/proj","tool":"Bash",)"
         R"("what":"npm publish"},"status":")" + std::string(status) + R"(","surface_at":1700000000,"tier":"high",)"
         R"("values":[],"wait":{},"wait_text":"It waits until you answer. Nothing runs before then."})";
}

// An empty list gives {"asks":[]}, which is readable but holds no ask.
std::string asks_list(std::initializer_list<std::string> asks) {
  std::string out = R"({"asks":[)";
  bool first = true;
  for (const std::string& ask : asks) {
    out += (first ? "" : ",") + ask;
    first = false;
  }
  return out + "]}";
}

TEST(TrayClassifier, AsksThatWaitOnlyForASecondKeyAreNotThePersonsTurn) {
  // The two differ in first_key_in, the one member the classifier reads here. The deadline differs
  // too but has no influence.
  const std::string key_in = R"({"deadline":1700000600,"first_key_in":true,"holders":[],"rule":"publish_or_send"})";
  const std::string key_out = R"({"deadline":null,"first_key_in":false,"holders":[],"rule":"publish_or_send"})";
  const std::string one = R"({"today":{"waiting":1}})";
  const std::string two = R"({"today":{"waiting":2}})";
  const std::string paused_one = R"({"today":{"waiting":1},"korva_paused":{"until":null}})";
  struct Case {
    std::string overview;
    ServiceResult asks;
    TrayKey key;
  };
  // The classifier counts open asks whose first key is in and compares that with the overview's
  // waiting number. With two waiting, A1 in and A2 null, 2 > 1 leaves asking; with both in, 2 > 2
  // is false and second results. The approved ask is not open, so it counts as 0 and 1 > 0 leaves
  // asking. In the paused case 1 > 1 is false, and the pause then goes before second.
  const Case cases[] = {
      {one, ok(asks_list({listed_ask("A1", "waiting", key_in)})), TrayKey::second},
      {one, ok(asks_list({listed_ask("A1", "held", key_in)})), TrayKey::second},
      {paused_one, ok(asks_list({listed_ask("A1", "waiting", key_in)})), TrayKey::paused},
      // The person's own key is not in, or no second key is needed.
      {one, ok(asks_list({listed_ask("A1", "waiting", key_out)})), TrayKey::asking},
      {one, ok(asks_list({listed_ask("A1", "waiting", "null")})), TrayKey::asking},
      {two, ok(asks_list({listed_ask("A1", "waiting", key_in), listed_ask("A2", "waiting", "null")})), TrayKey::asking},
      {two, ok(asks_list({listed_ask("A1", "waiting", key_in), listed_ask("A2", "waiting", key_in)})), TrayKey::second},
      // The overview counts more waiting asks than the list shows.
      {two, ok(asks_list({listed_ask("A1", "waiting", key_in)})), TrayKey::asking},
      // Only an open ask counts, and only the JSON value true.
      {one, ok(asks_list({listed_ask("A1", "approved", key_in)})), TrayKey::asking},
      {one, ok(asks_list({listed_ask("A1", "waiting", R"({"first_key_in":"true"})")})), TrayKey::asking},
      {one, ok(asks_list({listed_ask("A1", "waiting", R"({"first_key_in":false,"first_key_in":true})")})),
       TrayKey::asking},
      // A list that cannot be read leaves it the person's turn.
      {one, std::unexpected(std::string("no daemon")), TrayKey::asking},
      {one, ServiceReply{401, R"({"error":"owner_only"})"}, TrayKey::asking},
      {one, ok("not json"), TrayKey::asking},
      {one, ok(R"({"asks":{}})"), TrayKey::asking},
      {one, ok(R"({"asks":[],"asks":[]})"), TrayKey::asking},
      // Any overview that is not asking stays what it was.
      {R"({"today":{"waiting":0}})", ok(asks_list({})), TrayKey::calm},
      {R"({"killed":true,"today":{"waiting":1}})", ok(asks_list({listed_ask("A1", "waiting", key_in)})),
       TrayKey::stopped},
  };
  for (const Case& c : cases) {
    const std::string label = c.overview + " " + (c.asks ? c.asks->body : c.asks.error());
    EXPECT_EQ(tray_key_name(classify_with_asks(ok(c.overview), c.asks)), tray_key_name(c.key)) << label;
  }
  // A failed overview is returned as down before the asks are looked at, so a readable list cannot
  // improve it.
  EXPECT_EQ(tray_key_name(classify_with_asks(std::unexpected(std::string("no daemon")), ok(asks_list({})))),
            "down");
}

// Records every request of the poller in order.
class RecordingView : public TrayView {
 public:
  // Nothing is broken by default; a test puts a key in broken to make its picture undecodable.
  bool picture_decodes(TrayKey key) override { return broken.count(key) == 0; }
  void set_picture(TrayKey key) override {
    log.push_back("picture " + std::string(tray_key_name(key)));
    // Kept apart from the log, so a test can clear the log and still see which picture is showing.
    picture = key;
  }
  void set_tooltip(std::string_view text) override { log.push_back("tooltip " + std::string(text)); }
  void set_item_enabled(std::string_view id, bool on) override {
    log.push_back(std::string(on ? "enable " : "disable ") + std::string(id));
  }

  std::set<TrayKey> broken;
  std::optional<TrayKey> picture;
  std::vector<std::string> log;
};

// A service that answers each GET /v1/overview with the next scripted
// outcome and records every request.
struct ScriptedService {
  // Used up from the front, one for each overview request. Once it is empty the service answers as
  // if it were down, so a test that scripts nothing gets down on every pass.
  std::deque<ServiceResult> overviews;
  ServiceResult resume_answer = ServiceReply{200, "{}"};
  ServiceResult asks_answer = ServiceReply{200, R"({"asks":[]})"};
  std::vector<std::string> calls;

  ServiceRequestFn fn() {
    // The function holds a pointer to this object, so the object must outlive it and stay in
    // place. In return, answers changed after fn() was called take effect at the next request.
    return [this](std::string_view m, std::string_view p, std::string_view b) -> ServiceResult {
      // The body comes last after a space, so a GET with an empty body is recorded with a trailing
      // space, as in "GET /v1/overview ".
      calls.push_back(std::string(m) + " " + std::string(p) + " " + std::string(b));
      if (p == "/v1/korva/resume") return resume_answer;
      if (p == "/v1/asks") return asks_answer;
      if (overviews.empty()) return std::unexpected(std::string("no daemon"));
      // Copied before pop_front, which destroys the element.
      ServiceResult next = overviews.front();
      overviews.pop_front();
      return next;
    };
  }
};

// The log one call of apply leaves, in the order it works through the view. The key is the name of
// the picture and not of the state: pass "stopped" for down and "calm" for second. The pause flag
// covers the three items that pause Korva; the item for small questions is not touched by the
// poller.
std::vector<std::string> applied(std::string_view key, std::string_view tooltip, bool resume, bool pause) {
  const std::string p = pause ? "enable " : "disable ";
  return {"picture " + std::string(key),
          "tooltip " + std::string(tooltip),
          std::string(resume ? "enable " : "disable ") + "resume-korva",
          p + "pause15",
          p + "pause60",
          p + "pause-open"};
}

TEST(TrayPoller, FirstPassAlwaysAppliesAndEqualStatesTouchNothing) {
  RecordingView view;
  ScriptedService service;
  // Passes one and two differ in body but both mean calm, and passes three and four both mean
  // paused, so only passes one, three and five may reach the view.
  service.overviews = {ok("{}"), ok(R"({"korva_paused":null})"), ok(R"({"korva_paused":{"until":null}})"),
                       ok(R"({"korva_paused":false})"), std::unexpected(std::string("no daemon"))};
  TrayPoller poller(view, service.fn());

  EXPECT_EQ(poller.poll_once(), TrayKey::calm);
  EXPECT_EQ(view.log, applied("calm", "Korva \u2014 all calm", false, true));

  view.log.clear();
  EXPECT_EQ(poller.poll_once(), TrayKey::calm);
  EXPECT_TRUE(view.log.empty());

  EXPECT_EQ(poller.poll_once(), TrayKey::paused);
  // The log was empty after the second pass, so it holds this pass alone without being cleared
  // again.
  EXPECT_EQ(view.log, applied("paused", "Korva \u2014 paused: your Agents run without checks", true, false));

  view.log.clear();
  EXPECT_EQ(poller.poll_once(), TrayKey::paused);
  EXPECT_TRUE(view.log.empty());

  // No answer: the stopped picture under the page's words for it.
  EXPECT_EQ(poller.poll_once(), TrayKey::down);
  EXPECT_EQ(view.log, applied("stopped", "Korva \u2014 not running", false, true));
  // Five passes make five requests: none of them found asks waiting, so the asks list was never
  // read.
  EXPECT_EQ(service.calls.size(), 5u);
  EXPECT_EQ(service.calls[0], "GET /v1/overview ");
}

TEST(TrayPoller, APictureThatDoesNotDecodeLeavesTheOldOneAndTheKeyIsRemembered) {
  RecordingView view;
  view.broken = {TrayKey::asking};
  ScriptedService service;
  // The default asks answer is an empty list, so the waiting asks of the second and third passes
  // stay the person's own and both end in asking.
  service.overviews = {ok("{}"), ok(R"({"today":{"waiting":1}})"), ok(R"({"today":{"waiting":5}})")};
  TrayPoller poller(view, service.fn());
  poller.poll_once();
  view.log.clear();

  poller.poll_once();
  std::vector<std::string> expected = applied("asking", "Korva \u2014 your turn", false, true);
  // The picture comes first in an apply; the tooltip and the items are set even when it is
  // skipped.
  expected.erase(expected.begin());  // no picture request
  EXPECT_EQ(view.log, expected);
  EXPECT_EQ(view.picture, TrayKey::calm);
  // The key counts as applied although its picture was not set. The next pass with the same key
  // therefore does nothing, and the picture is not tried again until the state changes.
  EXPECT_EQ(poller.applied(), TrayKey::asking);

  view.log.clear();
  poller.poll_once();
  EXPECT_TRUE(view.log.empty());
}

TEST(TrayPoller, ReadsTheAsksOnlyWhileAsksWaitAndNamesASecondKeyAsThePageDoes) {
  RecordingView view;
  ScriptedService service;
  // The second and third overviews are identical, so the different results below come from the
  // asks list alone.
  service.overviews = {ok("{}"), ok(R"({"today":{"waiting":1}})"), ok(R"({"today":{"waiting":1}})")};
  service.asks_answer = ok(asks_list(
      {listed_ask("A1", "waiting", R"({"deadline":1700000600,"first_key_in":true,"holders":[],"rule":"x"})")}));
  TrayPoller poller(view, service.fn());
  EXPECT_EQ(poller.poll_once(), TrayKey::calm);
  view.log.clear();

  EXPECT_EQ(poller.poll_once(), TrayKey::second);
  // The calm picture is set again although it is already showing, because the poller compares
  // keys, and second is a different key from calm.
  EXPECT_EQ(view.log, applied("calm", "Korva \u2014 waiting for a second key", false, true));

  // The person's own key is wanted again.
  service.asks_answer = ok(asks_list({listed_ask("A1", "waiting", "null")}));
  view.log.clear();
  EXPECT_EQ(poller.poll_once(), TrayKey::asking);
  EXPECT_EQ(view.log, applied("asking", "Korva \u2014 your turn", false, true));
  // The first pass found calm and made one request; each of the two later passes read the overview
  // and then the asks.
  EXPECT_EQ(service.calls, (std::vector<std::string>{"GET /v1/overview ", "GET /v1/overview ", "GET /v1/asks ",
                                                     "GET /v1/overview ", "GET /v1/asks "}));
}

TEST(TrayPoller, TheLoopResumesOnceThenPollsWithAPauseAfterEachPass) {
  testing::TempDir dir;
  ASSERT_TRUE(mark_quit_paused(dir.path()).has_value());
  RecordingView view;
  ScriptedService service;
  // The script does not react to the resume, so the first overview still says paused and the loop
  // simply reports it.
  service.overviews = {ok(R"({"korva_paused":{"until":null}})"), ok("{}"), ok("{}")};
  std::vector<std::string> order;
  int passes = 0;
  tray_status_loop(view, service.fn(), dir.path(), [&](std::chrono::milliseconds pause) {
    // The last recorded call shows that the sleeper runs after the pass's request and not before
    // it.
    order.push_back("sleep " + std::to_string(pause.count()) + " after " + service.calls.back());
    // The count reaches 3 on the third call, which answers false, so the loop makes exactly three
    // passes.
    return ++passes < 3;
  });
  // One resume stands before three overviews, so it belongs to the start of the loop and not to a
  // pass.
  EXPECT_EQ(service.calls, (std::vector<std::string>{"POST /v1/korva/resume {}", "GET /v1/overview ",
                                                     "GET /v1/overview ", "GET /v1/overview "}));
  // The pause is defined as 2 seconds and reaches the sleeper as 2000 milliseconds.
  EXPECT_EQ(order, (std::vector<std::string>{"sleep 2000 after GET /v1/overview ",
                                             "sleep 2000 after GET /v1/overview ",
                                             "sleep 2000 after GET /v1/overview "}));
  // The marker goes because the scripted resume answered 200, the default.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "app-quit-paused"));
}

TEST(TrayPoller, AResumeThatFailsKeepsTheMarkerAndIsNotRetried) {
  testing::TempDir dir;
  ASSERT_TRUE(mark_quit_paused(dir.path()).has_value());
  RecordingView view;
  ScriptedService service;
  service.resume_answer = std::unexpected(std::string("no daemon"));
  // No overview is scripted either, so the passes find the service down from start to end.
  int passes = 0;
  tray_status_loop(view, service.fn(), dir.path(), [&](std::chrono::milliseconds) { return ++passes < 3; });
  // Three passes ran, yet the failed resume was sent once; the marker that stays behind leaves it
  // to a later start.
  EXPECT_EQ(std::count(service.calls.begin(), service.calls.end(), "POST /v1/korva/resume {}"), 1);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "app-quit-paused"));
  // The log holds a single apply: the first pass sets down, and the two that follow find the same
  // key.
  EXPECT_EQ(view.log, applied("stopped", "Korva \u2014 not running", false, true));
}

}  // namespace
}  // namespace korva
