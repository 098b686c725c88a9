#include "core/broker/copies/draft_inspect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/foundation/codec.hpp"

namespace korva {
namespace {

using Strings = std::vector<std::string>;
using Headers = std::vector<std::pair<std::string, std::string>>;

std::string b64(std::string_view text) { return base64_encode(as_bytes(text)); }

TEST(DraftInspectTest, HeadAndBodySplitAtTheFirstBlankLine) {
  EXPECT_EQ(split_head_body("A: 1\r\n\r\nbody\r\n\r\nmore"),
            (std::pair<std::string_view, std::string_view>{"A: 1", "body\r\n\r\nmore"}));
  EXPECT_EQ(split_head_body("A: 1\n\nbody"), (std::pair<std::string_view, std::string_view>{"A: 1", "body"}));
  // A CR LF blank line wins even when a bare LF pair comes first.
  EXPECT_EQ(split_head_body("A: 1\n\nB: 2\r\n\r\nbody"),
            (std::pair<std::string_view, std::string_view>{"A: 1\n\nB: 2", "body"}));
  EXPECT_EQ(split_head_body("A: 1\r\nB: 2"), (std::pair<std::string_view, std::string_view>{"A: 1\r\nB: 2", ""}));
  EXPECT_EQ(split_head_body(""), (std::pair<std::string_view, std::string_view>{"", ""}));
}

TEST(DraftInspectTest, HeadersJoinFoldedLinesAndSkipLinesWithoutAColon) {
  EXPECT_EQ(parse_mime_headers(" orphan: continuation\r\nTo: a@x.example,\r\n\t b@y.example\r\n"
                               "not a header\r\n   c@z.example\r\nX-Odd :  v : w  \r\nSubject:"),
            (Headers{{"to", "a@x.example, b@y.example c@z.example"}, {"x-odd", "v : w"}, {"subject", ""}}));
  EXPECT_EQ(parse_mime_headers(""), Headers{});
}

TEST(DraftInspectTest, AddressListsGiveEveryRecipientOnce) {
  struct Case {
    std::string value;
    Strings addresses;
  };
  const std::vector<Case> cases = {
      // The three kinds of item: a display name, a quoted name holding a
      // comma, and after a ";" a bare address.
      {R"(Ann Example <ann@example.com>, "Doe, John" <john@example.org>; bare@example.net)",
       {"ann@example.com", "john@example.org", "bare@example.net"}},
      // Items without "@" are dropped: group names, empty items, a name
      // whose brackets hold no address.
      {"undisclosed-recipients:;", {}},
      {" , ;,", {}},
      {"Team <team>, x@y.example", {"x@y.example"}},
      {"  < spaced@example.com >  ", {"spaced@example.com"}},
      {"<a@x.example>,<b@y.example>", {"a@x.example", "b@y.example"}},
      // A comma inside brackets does not split.
      {"<odd,name@x.example>", {"odd,name@x.example"}},
      // An unclosed bracket is kept as it stands, so the person sees it.
      {"Bob <bob@x.example", {"Bob <bob@x.example"}},
      // Brackets inside a quoted name are part of the name: the address is
      // the one outside.
      {R"("Boss <boss@corp.example>" <attacker@evil.example>)", {"attacker@evil.example"}},
      // A quoted pair does not end the quotes, so a later recipient is not
      // swallowed by them.
      {R"("a\"b" <x@y.example>, <z@w.example>)", {"x@y.example", "z@w.example"}},
      // Two bracketed parts in one item cannot be one address: the item is
      // kept whole.
      {"<a@x.example> <b@y.example>", {"<a@x.example> <b@y.example>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_address_list(c.value), c.addresses);
  }
}

TEST(DraftInspectTest, RecipientsAndSubjectComeFromTheHeaders) {
  const std::string long_subject(250, 'x');
  const DraftMeta meta = inspect_draft(
      "From: me@home.example\r\n"
      "To: Ann Example <ann@example.com>, \"Doe, John\"\r\n <john@example.org>; bare@example.net\r\n"
      "CC: copy@example.com\r\n"
      "bcc: hidden@example.com, nobody\r\n"
      "to: second@example.com\r\n"
      "Subject: first\r\n"
      "Subject: " + long_subject + "\r\n"
      "\r\n"
      "To: not-a-header@example.com\r\n");
  EXPECT_EQ(meta.to, (Strings{"ann@example.com", "john@example.org", "bare@example.net", "second@example.com"}));
  EXPECT_EQ(meta.cc, (Strings{"copy@example.com"}));
  EXPECT_EQ(meta.bcc, (Strings{"hidden@example.com"}));
  EXPECT_EQ(meta.subject, std::string(200, 'x'));
  EXPECT_TRUE(meta.images.empty());

  // The cut counts characters, not bytes.
  std::string romanian;
  for (int i = 0; i < 210; ++i) romanian += "\xc8\x99";  // "ș"
  EXPECT_EQ(inspect_draft("Subject: " + romanian + "\n\nbody").subject, romanian.substr(0, 400));
}

TEST(DraftInspectTest, AQuotedPrintableHtmlAlternativeGivesItsRemoteHosts) {
  const std::string raw =
      "To: a@x.example\r\n"
      "Content-Type: multipart/alternative; boundary=\"=_alt_1\"\r\n"
      "\r\n"
      "--=_alt_1\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "\r\n"
      "Plain words mention url( https://Plain.Example.org/bg.png ) too.\r\n"
      "--=_alt_1\r\n"
      "Content-Type: text/html; charset=utf-8\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n"
      "\r\n"
      "<p>Hi</p><img width=3D\"1\" src=3D\"//track.exa=\r\n"
      "mple.com/p.gif?u=3D1\"><img src=3D'data:image/png;base64,AAAA'>=\n"
      "<img src=3D\"cid:logo@local\"><img src=3Dimages/rel.png>\r\n"
      "--=_alt_1--\r\n"
      "<img src=\"https://epilogue.example/x\">\r\n";
  EXPECT_EQ(inspect_draft(raw).images, (Strings{"plain.example.org", "track.example.com"}));
}

TEST(DraftInspectTest, EveryKindOfReferenceInTextPartsCounts) {
  struct Case {
    std::string name;
    std::string raw;
    Strings images;
  };
  const std::vector<Case> cases = {
      {"no content type is text",
       "Subject: s\n\n<IMG SRC=\"HTTPS://Upper.Example/a\"> <video poster='https://v.example/p.jpg'>"
       "<td background=https://bg.example/b.png> <link rel=stylesheet href=\"https://css.example/s.css\">"
       "<div style=\"background:url('https://style.example/i.png')\">",
       {"bg.example", "css.example", "style.example", "upper.example", "v.example"}},
      {"links, relative paths and hostless addresses load nothing",
       "\n\n<a href=\"https://link.example/\">x</a><img src=\"/local.png\"><img src=\"https://\">"
       "<img src=\"mailto:a@b.example\">",
       {}},
      {"a tag's attributes may run over lines before its source",
       "Content-Type: text/html\n\n<img\n  alt=\"x\"\n  src =\n \"http://multi.example:8080/x\">",
       {"multi.example"}},
      {"base64 text is decoded first",
       "Content-Type: text/html\nContent-Transfer-Encoding: BASE64\n\n" + b64("<img src=\"https://b64.example/x\">").insert(8, "\r\n "),
       {"b64.example"}},
      {"base64 that does not decode is scanned as it stands",
       "Content-Type: text/html\nContent-Transfer-Encoding: base64\n\nnot base64 <img src='http://raw.example/a'>",
       {"raw.example"}},
      {"parts that are not text are not scanned",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: application/octet-stream\n\n"
       "<img src=\"https://binary.example/\">\n--b\nContent-Type: image/svg+xml\n\n<image href=\"https://svg.example/\"/>\n"
       "--b\nContent-ID: <x>\n\n<img src=\"https://untyped.example/\">\n--b--\n",
       {"untyped.example"}},
      {"a multipart part without a boundary is a leaf and not text",
       "Content-Type: multipart/mixed\n\n<img src=\"https://leaf.example/\">", {}},
      {"the boundary parameter is read in any case",
       "Content-Type: multipart/related; BOUNDARY=xyz\n\n--xyz\nContent-Type: text/html\n\n"
       "<img src=\"https://caps.example/\">\n--xyz--",
       {"caps.example"}},
      {"the preamble before the first delimiter is read as a part",
       "Content-Type: multipart/mixed; boundary=b\n\nPreamble: x\n\n<img src=\"https://pre.example/\">\n--b\n\nhi\n--b--",
       {"pre.example"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inspect_draft(c.raw).images, c.images);
  }
}

TEST(DraftInspectTest, TwelveHostsGiveTheFirstTenInByteOrder) {
  std::string body;
  Strings all;
  for (int i = 11; i >= 0; --i) {
    const std::string host = "h" + std::string(1, static_cast<char>('a' + i)) + ".example";
    all.push_back(host);
    body += "<img src=\"https://" + host + "/x\"><img src=\"https://" + host + "/again\">\n";
  }
  std::sort(all.begin(), all.end());
  all.resize(10);
  EXPECT_EQ(inspect_draft("Content-Type: text/html\n\n" + body).images, all);
}

// The message itself is depth 0; multipart parts are opened down to depth
// 5, so a text part inside six nested multiparts is still read, and one
// inside seven is not.
TEST(DraftInspectTest, MultipartIsOpenedSixLevelsDeep) {
  auto nested = [](int multiparts) {
    std::string inner = "Content-Type: text/html\n\n<img src=\"https://deep.example/\">\n";
    for (int level = multiparts - 1; level >= 0; --level) {
      const std::string boundary = "b" + std::to_string(level);
      inner = "Content-Type: multipart/mixed; boundary=" + boundary + "\n\n--" + boundary + "\n" + inner + "--" +
              boundary + "--\n";
    }
    return inner;
  };
  EXPECT_EQ(inspect_draft(nested(6)).images, Strings{"deep.example"});
  EXPECT_EQ(inspect_draft(nested(7)).images, Strings{});
}

// Tag openings that never close make every search crawl to the end of the
// text; the pattern's work limit ends the scan of the part instead, and what
// was found before stays.
TEST(DraftInspectTest, AHostilePartEndsAtTheWorkLimitWithItsHostsKept) {
  std::string raw = "To: a@x.example\nContent-Type: text/html\n\n<img src=\"https://first.example/\">";
  while (raw.size() < (2u << 20)) raw += "<img alt=x title=y ";
  const DraftMeta meta = inspect_draft(raw);
  EXPECT_EQ(meta.to, Strings{"a@x.example"});
  EXPECT_EQ(meta.images, Strings{"first.example"});
}

TEST(DraftInspectTest, BrokenMessagesGiveWhatCanBeReadAndNeverFail) {
  EXPECT_EQ(inspect_draft(""), DraftMeta{});
  EXPECT_EQ(inspect_draft("\xff\xfe garbage without structure"), DraftMeta{});
  const DraftMeta unterminated = inspect_draft(
      "To: a@x.example\nContent-Type: multipart/mixed; boundary=\"q\"\n\n--q\nContent-Type: text/html\n\n"
      "<img src=\"https://open.example/\"><img src=\"https://unclosed.example/");
  EXPECT_EQ(unterminated.to, Strings{"a@x.example"});
  EXPECT_EQ(unterminated.images, Strings{"open.example"});
}

}  // namespace
}  // namespace korva
