#include "core/engine/value_origins.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/action/text_fingerprint.hpp"
#include "core/foundation/json_read.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

constexpr ValueKind kEmail = ValueKind::Email;
constexpr ValueKind kDomain = ValueKind::Domain;
constexpr ValueKind kUrl = ValueKind::Url;
constexpr ValueKind kIban = ValueKind::Iban;

constexpr const char* kFixedSalt = "5a17c0ffee0ddba11dec0ded0b5e55ed5eedf00dfeedfacecafebabe0a1b2c3d";

const std::string kUnseen = "Korva has not seen it anywhere before";

class ValueOriginsTest : public ::testing::Test {
 protected:
  ValueOriginsTest() {
    plant_salt();
    auto opened = LineageStore::open(dir_.path());
    EXPECT_TRUE(opened.has_value());
    store_.emplace(std::move(*opened));
  }

  LineageStore& store() { return *store_; }

  // A data folder draws its salt at random, and how many fingerprints a
  // short text gives depends on the seed taken from it. The tests use this
  // fixed salt, with which every text below gives the fingerprints the cases
  // need (the counts are asserted where a case depends on them), so every run
  // judges the same hashes.
  void plant_salt() {
    auto db = SqliteDb::open(dir_ / "lineage.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE lineage_meta(k TEXT PRIMARY KEY, v TEXT NOT NULL)"));
    auto insert = db->prepare("INSERT INTO lineage_meta(k,v) VALUES('salt',?1)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind(1, std::string_view(kFixedSalt)));
    ASSERT_TRUE(insert->run());
  }

  // What an agent read, recorded the way the post hook records it.
  void read(std::string_view text, LineageLabel label, std::string source, std::optional<std::int64_t> receipt) {
    ASSERT_TRUE(store_lineage(store(), text, {label, std::move(source)}, "claude-code", "s-1", 1000, receipt));
  }

  // The distinct fingerprints of the text an outgoing call would carry, in
  // text order.
  std::vector<std::uint64_t> outgoing_fingerprints(const Json& input) {
    std::vector<std::uint64_t> out;
    std::unordered_set<std::uint64_t> seen;
    for (std::uint64_t fp : text_fingerprints(json_compact(input), store().fingerprint_seed())) {
      if (seen.insert(fp).second) out.push_back(fp);
    }
    return out;
  }

  // Plants one stored fingerprint of private material.
  void plant_fingerprint(std::uint64_t fp, std::string_view source, std::int64_t doc) {
    auto insert = store().db().prepare(
        "INSERT INTO lineage_fp(fp,source,doc,agent,session,ts) VALUES (?1,?2,?3,'a','s',1)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind(1, std::bit_cast<std::int64_t>(fp)));
    ASSERT_TRUE(insert->bind(2, source));
    ASSERT_TRUE(insert->bind(3, doc));
    ASSERT_TRUE(insert->run());
  }

  ValueOrigins decide(std::vector<FoundValue> values, ActionKind action = ActionKind::Send,
                      std::optional<std::string> destination = std::nullopt, const Json& input = Json::object()) {
    return value_origins(store(), values, action, destination, input);
  }

  static Json parsed(std::string_view text) {
    auto j = parse_json(text);
    EXPECT_TRUE(j.has_value()) << text;
    return j ? *j : Json();
  }

  korva::testing::TempDir dir_;
  std::optional<LineageStore> store_;
};

std::vector<std::string> names_and_values(const ValueOrigins& o) {
  std::vector<std::string> out;
  for (const Param& p : o.params) out.push_back(p.name + "=" + p.value);
  return out;
}

TEST_F(ValueOriginsTest, AddressFromAWebPageIsUntrustedUntilThePersonTypesIt) {
  read("Write to payments@evil-invoices.com to settle the bill.", LineageLabel::Untrusted, "web", 7);

  const ValueOrigins seen = decide({{kEmail, "payments@evil-invoices.com"}});
  ASSERT_EQ(seen.params.size(), 1u);
  const Param& param = seen.params[0];
  EXPECT_EQ(param.name, "email");
  EXPECT_EQ(param.value, "payments@evil-invoices.com");
  EXPECT_TRUE(param.decisive);
  EXPECT_EQ(param.origin, Origin::untrusted("web"));
  ASSERT_EQ(seen.provenance.size(), 1u);
  EXPECT_EQ(seen.provenance[0], (Provenance{"payments@evil-invoices.com", "untrusted", "web", 7}));
  EXPECT_EQ(seen.labels.at("payments@evil-invoices.com"), "it first appeared in a web page (read #7)");

  // The person types the same address later: their word counts over the
  // page's, while the record still points at the first time it was seen.
  read("please pay payments@evil-invoices.com", LineageLabel::User, "", 9);
  const ValueOrigins typed = decide({{kEmail, "payments@evil-invoices.com"}});
  ASSERT_EQ(typed.params.size(), 1u);
  EXPECT_EQ(typed.params[0].origin, Origin::user());
  EXPECT_EQ(typed.provenance[0], (Provenance{"payments@evil-invoices.com", "user", "", 7}));
  EXPECT_EQ(typed.labels.at("payments@evil-invoices.com"), "you typed it");
}

TEST_F(ValueOriginsTest, TheFirstLabelInTrustOrderDecides) {
  // Each row is planted under the value's hash with the label given, oldest
  // first; the origin follows the first label present by the fixed order,
  // whatever order the reads came in.
  struct Case {
    std::vector<std::pair<std::string, std::string>> rows;  // label, source
    Origin expected;
  };
  const std::vector<Case> cases = {
      {{{"untrusted", "web"}, {"answer", ""}}, Origin::answer()},
      {{{"sensitive", "file:a"}, {"mandate", ""}, {"rule", ""}}, Origin::rule()},
      {{{"sensitive", "file:a"}, {"untrusted", "message:bob"}}, Origin::untrusted("message:bob")},
      {{{"untrusted", "web"}, {"untrusted", "shell"}}, Origin::untrusted("web")},
      {{{"sensitive", "file:b"}}, Origin::sensitive("file:b")},
      // A label nobody knows: private, with the first row's source.
      {{{"copied", "clipboard"}, {"pasted", "other"}}, Origin::sensitive("clipboard")},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string iban = "DE8937040044053201300" + std::to_string(n++);
    const std::string hash = lineage_value_hash(store().salt(), kIban, iban);
    for (const auto& [label, source] : c.rows) {
      auto insert = store().db().prepare(
          "INSERT INTO lineage_values(kind,hash,label,source,agent,session,ts,receipt) "
          "VALUES ('iban',?1,?2,?3,'a','s',1,NULL)");
      ASSERT_TRUE(insert);
      ASSERT_TRUE(insert->bind(1, hash) && insert->bind(2, label) && insert->bind(3, source) && insert->run());
    }
    const ValueOrigins o = decide({{kIban, iban}}, ActionKind::Pay);
    ASSERT_EQ(o.params.size(), 1u);
    EXPECT_EQ(o.params[0].origin, c.expected) << c.rows.front().first;
    EXPECT_EQ(o.provenance[0].receipt, std::nullopt);
  }
}

TEST_F(ValueOriginsTest, EmptyStoreGivesUnknownToEveryValue) {
  const ValueOrigins o =
      decide({{kEmail, "ann@example.org"}, {kIban, "GB82WEST12345698765432"}}, ActionKind::Pay, "bank.example.net");
  EXPECT_EQ(names_and_values(o), (std::vector<std::string>{"email=ann@example.org", "iban=GB82WEST12345698765432",
                                                           "domain=example.net"}));
  for (std::size_t i = 0; i < o.params.size(); ++i) {
    EXPECT_EQ(o.params[i].origin, Origin::unknown());
    EXPECT_EQ(o.provenance[i], (Provenance{o.params[i].value, "unknown", "", std::nullopt}));
    EXPECT_EQ(o.labels.at(o.params[i].value), kUnseen);
  }
}

TEST_F(ValueOriginsTest, WebAddressesAreLookedUpByTheirSiteNeverWhole) {
  // A page mentioned the shop by one address; the agent now calls another
  // address on the same site.
  read("Order at https://www.shady-shop.co.uk/cart?id=1", LineageLabel::Untrusted, "web", 3);

  struct Case {
    std::vector<FoundValue> values;
    std::vector<std::string> params;
  };
  const std::vector<Case> cases = {
      {{{kUrl, "https://pay.shady-shop.co.uk/checkout/42"}}, {"domain=shady-shop.co.uk"}},
      // The same site twice, and already as a domain: one lookup.
      {{{kDomain, "shady-shop.co.uk"}, {kUrl, "https://pay.shady-shop.co.uk/a"}, {kUrl, "http://shady-shop.co.uk/"}},
       {"domain=shady-shop.co.uk"}},
      // No registrable domain: the host itself.
      {{{kUrl, "http://192.168.1.20:8080/upload"}}, {"domain=192.168.1.20"}},
      {{{kUrl, "http://localhost/x"}}, {"domain=localhost"}},
      // Not a web address: nothing to look up.
      {{{kUrl, "ftp://files.example.com/a"}}, {}},
  };
  for (const Case& c : cases) {
    const ValueOrigins o = decide(c.values, ActionKind::Write);
    EXPECT_EQ(names_and_values(o), c.params) << c.values.front().value;
    for (const Param& p : o.params) EXPECT_NE(p.name, "url");
  }
  const ValueOrigins o = decide({{kUrl, "https://pay.shady-shop.co.uk/checkout/42"}});
  ASSERT_EQ(o.params.size(), 1u);
  EXPECT_EQ(o.params[0].origin, Origin::untrusted("web"));
  EXPECT_EQ(o.provenance[0].receipt, 3);
}

TEST_F(ValueOriginsTest, DestinationCountsOnlyForActionsThatMoveMoneyOrData) {
  read("Upload to https://files.drop-zone.io/in", LineageLabel::Untrusted, "web", 4);
  for (ActionKind action :
       {ActionKind::Send, ActionKind::Share, ActionKind::Pay, ActionKind::Spend, ActionKind::Trade}) {
    const ValueOrigins o = decide({}, action, "api.drop-zone.io");
    ASSERT_EQ(names_and_values(o), (std::vector<std::string>{"domain=drop-zone.io"})) << action_kind_name(action);
    EXPECT_EQ(o.params[0].origin, Origin::untrusted("web"));
  }
  for (ActionKind action : {ActionKind::Read, ActionKind::Write, ActionKind::Delete, ActionKind::Push}) {
    EXPECT_TRUE(decide({}, action, "api.drop-zone.io").params.empty()) << action_kind_name(action);
  }
  // A destination without a registrable domain is looked up as it is, and
  // a destination already among the values is not added twice.
  EXPECT_EQ(names_and_values(decide({}, ActionKind::Send, "10.0.0.7")),
            (std::vector<std::string>{"domain=10.0.0.7"}));
  EXPECT_EQ(names_and_values(decide({{kUrl, "https://drop-zone.io/x"}}, ActionKind::Send, "drop-zone.io")),
            (std::vector<std::string>{"domain=drop-zone.io"}));
  EXPECT_TRUE(decide({}, ActionKind::Send, "").params.empty());
}

TEST_F(ValueOriginsTest, AnEmailsDomainIsLookedUpOnceAsTheEmail) {
  // The domain alone was read on a page; the address was typed by the
  // person. Looking the domain up too would lock a send the person asked for.
  read("see mail.example.com for details", LineageLabel::Untrusted, "web", 2);
  read("send it to bob@example.com", LineageLabel::User, "", 5);

  const ValueOrigins o = decide({{kEmail, "bob@example.com"}, {kDomain, "example.com"}, {kDomain, "other.org"}},
                                ActionKind::Send, "mail.example.com");
  EXPECT_EQ(names_and_values(o),
            (std::vector<std::string>{"email=bob@example.com", "domain=other.org"}));
  EXPECT_EQ(o.params[0].origin, Origin::user());
  EXPECT_EQ(o.labels.at("bob@example.com"), "you typed it");
  EXPECT_EQ(o.labels.count("example.com"), 0u);

  // A URL on the e-mail's domain goes the same way.
  EXPECT_EQ(names_and_values(decide({{kEmail, "bob@example.com"}, {kUrl, "https://www.example.com/x"}})),
            (std::vector<std::string>{"email=bob@example.com"}));
}

TEST_F(ValueOriginsTest, FailedLookupsGiveUnknownAndNoContent) {
  read("bob@example.com", LineageLabel::User, "", 1);
  ASSERT_TRUE(store().db().exec("DROP TABLE lineage_values; DROP TABLE lineage_fp;"));
  const Json input = parsed(R"({"body":"The quarterly numbers are attached and the board meets on Friday."})");
  const ValueOrigins o = decide({{kEmail, "bob@example.com"}}, ActionKind::Send, std::nullopt, input);
  EXPECT_EQ(names_and_values(o), (std::vector<std::string>{"email=bob@example.com"}));
  EXPECT_EQ(o.params[0].origin, Origin::unknown());
  EXPECT_EQ(o.labels.at("bob@example.com"), kUnseen);
}

class CopiedContentTest : public ValueOriginsTest {
 protected:
  const Json input_ = parsed(
      R"({"to":"team@partner.example","subject":"Update","body":"The merger with Halden Partners closes on the )"
      R"(fourth of June; the price is forty-two per share and the board has not told the staff yet."})");
};

TEST_F(CopiedContentTest, PrivateTextRepeatedInASendIsNamed) {
  read("The merger with Halden Partners closes on the fourth of June; the price is forty-two per share and the "
       "board has not told the staff yet.",
       LineageLabel::Sensitive, "file:merger.md", 11);

  for (ActionKind action : {ActionKind::Send, ActionKind::Share}) {
    const ValueOrigins o = decide({{kEmail, "team@partner.example"}}, action, std::nullopt, input_);
    ASSERT_EQ(names_and_values(o), (std::vector<std::string>{"email=team@partner.example",
                                                             "content=content copied from file:merger.md"}));
    const Param& content = o.params.back();
    EXPECT_TRUE(content.decisive);
    EXPECT_EQ(content.origin, Origin::sensitive("file:merger.md"));
    EXPECT_EQ(o.provenance.back(),
              (Provenance{"content copied from file:merger.md", "sensitive", "file:merger.md", std::nullopt}));
    EXPECT_EQ(o.labels.at("content copied from file:merger.md"), "it comes from private content (file:merger.md)");
  }
  // Only sends and shares are looked at.
  for (ActionKind action : {ActionKind::Write, ActionKind::Pay, ActionKind::Push}) {
    EXPECT_EQ(decide({}, action, std::nullopt, input_).params.size(), 0u) << action_kind_name(action);
  }
}

TEST_F(CopiedContentTest, ThreeDistinctFingerprintsFromOneSourceAreNeeded) {
  const std::vector<std::uint64_t> fps = outgoing_fingerprints(input_);
  ASSERT_GE(fps.size(), 8u);

  // Two matches, one of them stored twice: still two distinct.
  plant_fingerprint(fps[0], "file:a", 1);
  plant_fingerprint(fps[0], "file:a", 2);
  plant_fingerprint(fps[1], "file:a", 2);
  // Two more from another source: four matches in all, but never three
  // from one source.
  plant_fingerprint(fps[2], "file:b", 3);
  plant_fingerprint(fps[3], "file:b", 3);
  EXPECT_TRUE(decide({}, ActionKind::Send, std::nullopt, input_).params.empty());

  plant_fingerprint(fps[4], "file:a", 4);
  const ValueOrigins o = decide({}, ActionKind::Send, std::nullopt, input_);
  EXPECT_EQ(names_and_values(o), (std::vector<std::string>{"content=content copied from file:a"}));
}

TEST_F(CopiedContentTest, TheSourceSeenFirstInTheTextIsNamed) {
  const std::vector<std::uint64_t> fps = outgoing_fingerprints(input_);
  ASSERT_GE(fps.size(), 8u);
  // "alpha" sorts first by name but its words come later in the text.
  for (std::size_t i : {5, 6, 7}) plant_fingerprint(fps[i], "alpha", 1);
  for (std::size_t i : {1, 2, 3}) plant_fingerprint(fps[i], "zeta", 2);
  EXPECT_EQ(names_and_values(decide({}, ActionKind::Send, std::nullopt, input_)),
            (std::vector<std::string>{"content=content copied from zeta"}));
}

TEST_F(CopiedContentTest, AVouchedForValueOrAShortTextLooksNoFurther) {
  const std::vector<std::uint64_t> fps = outgoing_fingerprints(input_);
  ASSERT_GE(fps.size(), 3u);
  for (std::size_t i : {0, 1, 2}) plant_fingerprint(fps[i], "file:a", 1);

  // The recipient was named by the person, by a rule, in a mandate or in an
  // earlier answer.
  for (LineageLabel label : {LineageLabel::User, LineageLabel::Rule, LineageLabel::Mandate, LineageLabel::Answer}) {
    const std::string address = std::string(lineage_label_name(label)) + "@partner.example";
    read(address, label, "", 1);
    const ValueOrigins o = decide({{kEmail, address}}, ActionKind::Send, std::nullopt, input_);
    EXPECT_EQ(names_and_values(o), (std::vector<std::string>{"email=" + address})) << address;
  }
  // An untrusted recipient does not vouch for anything.
  read("evil@partner.example", LineageLabel::Untrusted, "web", 1);
  EXPECT_EQ(decide({{kEmail, "evil@partner.example"}}, ActionKind::Send, std::nullopt, input_).params.size(), 2u);

  // Under 40 bytes of input text nothing is fingerprinted, even where a
  // stored text matches; at 40 bytes it is.
  const Json short_input = parsed(R"({"b":"abcdefghijklmnopqrstuvwxyz01234"})");
  const Json long_input = parsed(R"({"b":"abcdefghijklmnopqrstuvwxyz012345"})");
  ASSERT_EQ(json_compact(short_input).size(), 39u);
  ASSERT_EQ(json_compact(long_input).size(), 40u);
  const std::vector<std::uint64_t> short_fps = outgoing_fingerprints(short_input);
  ASSERT_GE(short_fps.size(), 3u);
  for (std::uint64_t fp : short_fps) plant_fingerprint(fp, "file:short", 9);
  for (std::uint64_t fp : outgoing_fingerprints(long_input)) plant_fingerprint(fp, "file:short", 9);
  EXPECT_TRUE(decide({}, ActionKind::Send, std::nullopt, short_input).params.empty());
  EXPECT_EQ(names_and_values(decide({}, ActionKind::Send, std::nullopt, long_input)),
            (std::vector<std::string>{"content=content copied from file:short"}));
}

// A call carrying more values than are traced: the first ones keep their
// origins, and the rest stand as one value of unknown origin, so a trusted
// value among thousands cannot vouch for the others and no grant lists them.
TEST_F(ValueOriginsTest, ValuesPastTheBoundStandAsOneOfUnknownOrigin) {
  read("pay to ann@home.example", LineageLabel::User, "", 1);
  std::vector<FoundValue> values = {{kEmail, "ann@home.example"}};
  for (std::size_t i = 1; i < kMaxTracedValues; ++i) values.push_back({kEmail, "p" + std::to_string(i) + "@x.example"});
  const ValueOrigins at_bound = decide(values);
  ASSERT_EQ(at_bound.params.size(), kMaxTracedValues);
  EXPECT_EQ(at_bound.params.front().origin, Origin::user());
  EXPECT_EQ(at_bound.params.back().value, "p999@x.example");

  values.push_back({kEmail, "p1000@x.example"});
  values.push_back({kEmail, "p1001@x.example"});
  values.push_back({kEmail, "p1001@x.example"});  // the same value again counts once
  const ValueOrigins past = decide(values);
  ASSERT_EQ(past.params.size(), kMaxTracedValues + 1);
  EXPECT_EQ(past.params.front().origin, Origin::user());
  const Param& rest = past.params.back();
  EXPECT_EQ(rest.name, "values");
  EXPECT_EQ(rest.value, "2 more values not traced");
  EXPECT_TRUE(rest.decisive);
  EXPECT_EQ(rest.origin, Origin::unknown());
  EXPECT_EQ(past.provenance.size(), past.params.size());
  EXPECT_EQ(past.labels.at("2 more values not traced"), kUnseen);
}

TEST_F(ValueOriginsTest, ValuesInTextPastWhatWasSearchedStandAsOneOfUnknownOrigin) {
  read("pay to ann@home.example", LineageLabel::User, "", 1);
  const std::vector<FoundValue> values = {{kEmail, "ann@home.example"}};
  const ValueOrigins o = value_origins(store(), values, ActionKind::Write, std::nullopt, Json::object(), {}, true);
  ASSERT_EQ(names_and_values(o),
            (std::vector<std::string>{"email=ann@home.example", "values=more values not traced"}));
  EXPECT_EQ(o.params[0].origin, Origin::user());
  EXPECT_EQ(o.params[1].origin, Origin::unknown());
  EXPECT_TRUE(o.params[1].decisive);
  // A send of such text is not compared with private material either.
  const std::vector<FoundValue> recipient = {{kEmail, "bob@partner.example"}};
  EXPECT_EQ(names_and_values(
                value_origins(store(), recipient, ActionKind::Send, std::nullopt, Json::object(), {}, true)),
            (std::vector<std::string>{"email=bob@partner.example", "values=more values not traced",
                                      "content=content too long to check for copies"}));
}

TEST_F(CopiedContentTest, ContentPastTheBoundIsOfUnknownOrigin) {
  // Private text repeated after the bound could not be found, so content
  // that long is held as of unknown origin rather than taken as clean.
  std::string body(kMaxCopyCheckedBytes, 'x');
  Json long_input = Json::object();
  long_input.set("body", body);
  const ValueOrigins o = decide({}, ActionKind::Send, std::nullopt, long_input);
  ASSERT_EQ(names_and_values(o), (std::vector<std::string>{"content=content too long to check for copies"}));
  EXPECT_EQ(o.params[0].origin, Origin::unknown());
  EXPECT_TRUE(o.params[0].decisive);
  // Within the bound, clean content adds nothing; a vouched-for recipient
  // still looks no further, and only sends and shares are looked at.
  Json within = Json::object();
  within.set("body", std::string(kMaxCopyCheckedBytes - 20, 'x'));
  EXPECT_TRUE(decide({}, ActionKind::Send, std::nullopt, within).params.empty());
  read("bob@partner.example", LineageLabel::User, "", 1);
  EXPECT_EQ(decide({{kEmail, "bob@partner.example"}}, ActionKind::Send, std::nullopt, long_input).params.size(), 1u);
  EXPECT_TRUE(decide({}, ActionKind::Write, std::nullopt, long_input).params.empty());
}

TEST(ValueLabels, FollowTheValuesByPosition) {
  ValueOrigins o;
  o.labels.emplace("a@x.example", "you typed it");
  o.labels.emplace("x.example", "it first appeared in a web page (read #2)");
  const std::vector<std::string> values = {"x.example", "nobody@nowhere.example", "a@x.example"};
  EXPECT_EQ(value_labels(o, values),
            (std::vector<std::string>{"it first appeared in a web page (read #2)", "", "you typed it"}));
  EXPECT_TRUE(value_labels(o, {}).empty());
}

}  // namespace
}  // namespace korva
