#include "core/policy/rule_set_yaml.hpp"

#include <yaml.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/policy/rule_set_json.hpp"

// How this reader works. YAML differs from JSON in ways that depend on the
// type a value is read as: a text member takes any scalar as written
// (`id: 42` is the text "42"), an empty value stands for an empty record or
// list where one is required but for "absent" where the member is optional,
// an enumeration may be a tag (`mode: !never`), and a few refusals are worded
// differently. So the text goes through three stages:
//
//   1. libyaml's events are composed into a small node tree (anchors
//      resolved, nesting depth limited, only the first document);
//   2. the tree is shaped into a Json value along the rule set's structure,
//      each scalar becoming what the JSON reader expects for its member;
//   3. the ordinary JSON record readers read that value.
//
// Where YAML refuses something that the JSON reader would accept or word
// differently, stage 2 puts a value there that the reader is sure to refuse
// and notes the YAML wording for that place; when the reader's first failure
// is at exactly that place, the noted wording replaces its own. Failures the
// reader meets earlier in the document stay as they are, so the first
// failure in document order is the one reported, as for JSON.

namespace korva {
namespace {

constexpr std::size_t kMaxDepth = 128;
// Aliases may be followed at most this many times per parser event of the
// document: enough for any honest reuse, far too few for an alias bomb.
constexpr std::uint64_t kAliasesPerEvent = 100;
// The count of follows alone does not bound memory: a few thousand aliases
// of one long text, or of a long list, copy it a few thousand times. So what
// aliases copy is measured too (each node at about what it takes in memory,
// plus its text) against a budget that grows with the size of the text. A
// document without aliases copies nothing and never comes near it.
constexpr std::uint64_t kCopiedNodeCost = 64;
constexpr std::uint64_t kCopyBudgetPerByte = 8;
constexpr std::uint64_t kCopyBudgetBase = 1 << 20;

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

JsonPos mark_pos(const yaml_mark_t& mark) {
  auto clamp = [](std::size_t v) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(v + 1, std::numeric_limits<std::uint32_t>::max()));
  };
  return JsonPos{clamp(mark.line), clamp(mark.column)};
}

bool same_pos(JsonPos a, JsonPos b) { return a.line == b.line && a.column == b.column; }

// " at line L column C", or nothing when the position is unknown or the very
// start of the text.
std::string position_text(JsonPos pos) {
  if (pos.line == 0 || (pos.line == 1 && pos.column == 1)) return {};
  return " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

std::string failure_text(const ReadError& error) {
  std::string out = error.path_text();
  if (!out.empty()) out += ": ";
  out += error.message;
  out += position_text(error.pos);
  return out;
}

Json at(Json value, JsonPos pos) {
  value.set_pos(pos);
  return value;
}

// ---- Stage 1: the node tree ------------------------------------------------

struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct Node {
  enum class Kind : std::uint8_t { Scalar, Sequence, Mapping, Alias };
  Kind kind = Kind::Scalar;
  bool plain = false;  // a scalar written without quotes or block indicator
  std::string text;    // a scalar's text
  std::string tag;     // as the parser resolved it; empty when none was written
  JsonPos pos;         // where the node starts
  // Sequence: the elements. Mapping: keys and values, alternating.
  std::vector<NodePtr> items;
  NodePtr target;  // Alias: the anchored node
};

bool is_scalar(const Node& n) { return n.kind == Node::Kind::Scalar; }

// A scalar the YAML schema resolves by its look: plain, and not forced to
// be a string by the standard string tag.
bool resolves_plain(const Node& n) { return is_scalar(n) && n.plain && n.tag != kStrTag; }

// The key followed by nothing at all.
bool is_empty(const Node& n) { return is_scalar(n) && n.plain && n.tag.empty() && n.text.empty(); }

bool is_null_word(std::string_view t) { return t == "~" || t == "null" || t == "Null" || t == "NULL"; }

bool is_empty_or_null(const Node& n) {
  return is_scalar(n) && n.plain && n.tag.empty() && (n.text.empty() || is_null_word(n.text));
}

std::optional<bool> bool_word(std::string_view t) {
  if (t == "true" || t == "True" || t == "TRUE") return true;
  if (t == "false" || t == "False" || t == "FALSE") return false;
  return std::nullopt;
}

class YamlParser {
 public:
  explicit YamlParser(std::string_view text) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_) {
      // The parser asserts on a null input even when its length is zero,
      // and an empty view may carry no pointer at all (an absent request
      // member reads as one); an empty text must be an error, not an abort.
      static constexpr unsigned char kNoText[1] = {0};
      const auto* input = text.empty() ? kNoText : reinterpret_cast<const unsigned char*>(text.data());
      yaml_parser_set_input_string(&parser_, input, text.size());
    }
  }
  ~YamlParser() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  YamlParser(const YamlParser&) = delete;
  YamlParser& operator=(const YamlParser&) = delete;

  // The next event into `event` (which the caller then owns), or the syntax
  // error's text.
  std::optional<std::string> next(yaml_event_t& event) {
    if (!ok_) return std::string("out of memory");
    if (yaml_parser_parse(&parser_, &event) != 0) return std::nullopt;
    return syntax_error_text();
  }

 private:
  std::string syntax_error_text() const {
    if (parser_.error == YAML_MEMORY_ERROR || parser_.problem == nullptr) return "out of memory";
    std::string out = parser_.problem;
    if (parser_.error == YAML_READER_ERROR) {
      // The reader works on bytes and knows no lines yet.
      out += " at position " + std::to_string(parser_.problem_offset);
    } else {
      out += position_text(mark_pos(parser_.problem_mark));
    }
    if (parser_.context != nullptr) {
      out += ", ";
      out += parser_.context;
      out += position_text(mark_pos(parser_.context_mark));
    }
    return out;
  }

  yaml_parser_t parser_{};
  bool ok_ = false;
};

class Event {
 public:
  Event() = default;
  ~Event() {
    if (filled_) yaml_event_delete(&event_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  std::optional<std::string> read(YamlParser& parser) {
    if (filled_) yaml_event_delete(&event_);
    filled_ = false;
    auto error = parser.next(event_);
    if (!error) filled_ = true;
    return error;
  }
  const yaml_event_t& get() const { return event_; }

 private:
  yaml_event_t event_{};
  bool filled_ = false;
};

std::string c_text(const yaml_char_t* s) {
  return s == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(s));
}

struct Document {
  NodePtr root;
  std::uint64_t event_count = 0;
};

// Composes the nodes of one document from the parser's events, from the
// event after DOCUMENT-START up to and including DOCUMENT-END.
class Composer {
 public:
  Composer(YamlParser& parser, JsonPos document_start) : parser_(parser), document_start_(document_start) {}

  std::expected<Document, std::string> compose() {
    Document doc;
    doc.event_count = 1;  // DOCUMENT-START, already read
    Event event;
    for (;;) {
      if (auto error = event.read(parser_)) return std::unexpected(std::move(*error));
      ++doc.event_count;
      const yaml_event_t& e = event.get();
      const JsonPos pos = mark_pos(e.start_mark);
      switch (e.type) {
        case YAML_SCALAR_EVENT: {
          auto node = std::make_shared<Node>();
          node->kind = Node::Kind::Scalar;
          node->text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
          node->plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
          node->tag = c_text(e.data.scalar.tag);
          node->pos = pos;
          add(node);
          if (e.data.scalar.anchor != nullptr) anchors_[c_text(e.data.scalar.anchor)] = node;
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          const bool mapping = e.type == YAML_MAPPING_START_EVENT;
          if (open_.size() + 1 > kMaxDepth) {
            return std::unexpected(failure_text(ReadError{"recursion limit exceeded", pos, current_path()}));
          }
          auto node = std::make_shared<Node>();
          node->kind = mapping ? Node::Kind::Mapping : Node::Kind::Sequence;
          node->tag = c_text(mapping ? e.data.mapping_start.tag : e.data.sequence_start.tag);
          node->pos = pos;
          add(node);
          open_.push_back(Open{node, c_text(mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor)});
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          // The parser pairs start and end events; an anchor names its node
          // from here on, so a node can never hold an alias to itself.
          Open done = std::move(open_.back());
          open_.pop_back();
          if (!done.anchor.empty()) anchors_[done.anchor] = done.node;
          break;
        }
        case YAML_ALIAS_EVENT: {
          auto found = anchors_.find(c_text(e.data.alias.anchor));
          if (found == anchors_.end()) {
            return std::unexpected(failure_text(ReadError{"unknown anchor", pos, current_path()}));
          }
          auto node = std::make_shared<Node>();
          node->kind = Node::Kind::Alias;
          node->target = found->second;
          node->pos = pos;
          add(node);
          break;
        }
        case YAML_DOCUMENT_END_EVENT:
          // An empty document has no text of its own to point at; it is
          // reported where the document starts.
          if (root_ && is_empty(*root_)) root_->pos = document_start_;
          doc.root = std::move(root_);
          return doc;
        default:
          // Nothing else can come inside a document.
          return std::unexpected(std::string("unexpected event in a document"));
      }
    }
  }

 private:
  struct Open {
    std::shared_ptr<Node> node;
    std::string anchor;
  };

  void add(std::shared_ptr<Node> node) {
    if (open_.empty()) {
      root_ = std::move(node);
      return;
    }
    open_.back().node->items.push_back(std::move(node));
  }

  // The path of the node about to be added, as the readers write paths:
  // through each open container to the child being built in it, then to the
  // place the new node takes in the innermost one.
  std::vector<std::string> current_path() const {
    std::vector<std::string> path;
    for (std::size_t depth = 0; depth < open_.size(); ++depth) {
      const Node& container = *open_[depth].node;
      const bool innermost = depth + 1 == open_.size();
      const std::size_t place = innermost ? container.items.size() : container.items.size() - 1;
      if (container.kind == Node::Kind::Sequence) {
        path.push_back("[" + std::to_string(place) + "]");
      } else if (place % 2 == 1) {
        // A value, named by its key when that is a scalar; a key itself is
        // reported at its mapping.
        const Node* key = container.items[place - 1].get();
        if (key->kind == Node::Kind::Alias) key = key->target.get();
        path.push_back(is_scalar(*key) ? key->text : std::string("?"));
      }
    }
    return path;
  }

  YamlParser& parser_;
  JsonPos document_start_;
  std::vector<Open> open_;
  std::shared_ptr<Node> root_;
  std::unordered_map<std::string, NodePtr> anchors_;
};

// ---- Stage 2: shaping the tree along the rule set --------------------------

enum class Shape : std::uint8_t { Text, Bool, Unsigned, Signed, Enum, Record, List, Pair, Tagged };

struct Schema;

struct FieldSchema {
  std::string_view name;
  Presence presence;
  const Schema* schema;
};

struct Schema {
  Shape shape = Shape::Text;
  // Records and tagged values: the type's expectation; integers: the width.
  std::string_view expectation;
  std::span<const FieldSchema> fields;  // Record
  const Schema* element = nullptr;      // List and Pair
  std::string_view content_key;         // Tagged
  std::span<const std::string_view> variants;     // Tagged: the wire names
  std::span<const Schema* const> contents;        // Tagged: each variant's data, null without
};

constexpr Schema kText{.shape = Shape::Text};
constexpr Schema kBool{.shape = Shape::Bool};
constexpr Schema kU16{.shape = Shape::Unsigned, .expectation = "u16"};
constexpr Schema kU32{.shape = Shape::Unsigned, .expectation = "u32"};
constexpr Schema kU64{.shape = Shape::Unsigned, .expectation = "u64"};
constexpr Schema kI64{.shape = Shape::Signed, .expectation = "i64"};
constexpr Schema kEnum{.shape = Shape::Enum};
constexpr Schema kTextList{.shape = Shape::List, .element = &kText};
constexpr Schema kEnumList{.shape = Shape::List, .element = &kEnum};
constexpr Schema kMinutePair{.shape = Shape::Pair, .element = &kU16};

constexpr std::array<const Schema*, 7> kOriginContents = {nullptr, nullptr, nullptr, nullptr,
                                                          &kText,  &kText,  nullptr};
constexpr Schema kOrigin{.shape = Shape::Tagged,
                         .expectation = "adjacently tagged enum Origin",
                         .content_key = "source",
                         .variants = kOriginKindNames,
                         .contents = kOriginContents};

constexpr std::array<const Schema*, 9> kWaitChoiceContents = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                                              nullptr, &kU16,   nullptr, &kU32};
constexpr Schema kWaitChoice{.shape = Shape::Tagged,
                             .expectation = "adjacently tagged enum WaitChoice",
                             .content_key = "value",
                             .variants = kWaitChoiceKindNames,
                             .contents = kWaitChoiceContents};

constexpr std::array<const Schema*, 2> kOnTimeoutContents = {nullptr, &kU16};
constexpr Schema kOnTimeout{.shape = Shape::Tagged,
                            .expectation = "adjacently tagged enum OnTimeout",
                            .content_key = "value",
                            .variants = kOnTimeoutKindNames,
                            .contents = kOnTimeoutContents};

constexpr std::array<FieldSchema, 2> kWaitSettingsFields = {{
    {"wait", Presence::Required, &kWaitChoice},
    {"on_timeout", Presence::Required, &kOnTimeout},
}};
constexpr Schema kWaitSettings{.shape = Shape::Record, .expectation = "struct WaitSettings",
                               .fields = kWaitSettingsFields};

constexpr std::array<FieldSchema, 11> kConditionsFields = {{
    {"max_amount_per_action", Presence::Optional, &kI64},
    {"max_amount_per_day", Presence::Optional, &kI64},
    {"max_amount_per_week", Presence::Optional, &kI64},
    {"destinations", Presence::Optional, &kTextList},
    {"max_count_per_day", Presence::Optional, &kU32},
    {"max_attachment_bytes", Presence::Optional, &kU64},
    {"working_hours", Presence::Optional, &kMinutePair},
    {"quiet_hours", Presence::Optional, &kMinutePair},
    {"expires_at", Presence::Optional, &kI64},
    {"origin_trusted_only", Presence::Optional, &kBool},
    {"effect_at_most", Presence::Optional, &kEnum},
}};
constexpr Schema kConditions{.shape = Shape::Record, .expectation = "struct Conditions",
                             .fields = kConditionsFields};

constexpr std::array<FieldSchema, 10> kRuleFields = {{
    {"id", Presence::Required, &kText},
    {"agent", Presence::Optional, &kText},
    {"service", Presence::Optional, &kText},
    {"scope", Presence::Optional, &kText},
    {"action", Presence::Optional, &kEnum},
    {"mode", Presence::Required, &kEnum},
    {"conditions", Presence::Defaulted, &kConditions},
    {"on_exceed", Presence::Defaulted, &kEnum},
    {"wait", Presence::Optional, &kWaitSettings},
    {"origin", Presence::Defaulted, &kOrigin},
}};
constexpr Schema kRule{.shape = Shape::Record, .expectation = "struct Rule", .fields = kRuleFields};
constexpr Schema kRuleList{.shape = Shape::List, .element = &kRule};

constexpr std::array<FieldSchema, 3> kLayerFields = {{
    {"kind", Presence::Required, &kEnum},
    {"name", Presence::Required, &kText},
    {"rules", Presence::Required, &kRuleList},
}};
constexpr Schema kLayer{.shape = Shape::Record, .expectation = "struct Layer", .fields = kLayerFields};
constexpr Schema kLayerList{.shape = Shape::List, .element = &kLayer};

constexpr std::array<FieldSchema, 5> kAgentFields = {{
    {"id", Presence::Required, &kText},
    {"name", Presence::Required, &kText},
    {"platform", Presence::Required, &kText},
    {"host", Presence::Required, &kText},
    {"profile", Presence::Required, &kText},
}};
constexpr Schema kAgent{.shape = Shape::Record, .expectation = "struct Agent", .fields = kAgentFields};
constexpr Schema kAgentList{.shape = Shape::List, .element = &kAgent};

constexpr std::array<FieldSchema, 2> kDayScheduleFields = {{
    {"night_start", Presence::Required, &kU16},
    {"night_end", Presence::Required, &kU16},
}};
constexpr Schema kDaySchedule{.shape = Shape::Record, .expectation = "struct DaySchedule",
                              .fields = kDayScheduleFields};

constexpr std::array<FieldSchema, 3> kRhythmFields = {{
    {"schedule", Presence::Required, &kDaySchedule},
    {"day_tiers", Presence::Required, &kEnumList},
    {"night_tiers", Presence::Required, &kEnumList},
}};
constexpr Schema kRhythm{.shape = Shape::Record, .expectation = "struct Rhythm", .fields = kRhythmFields};

constexpr std::array<FieldSchema, 7> kSettingsFields = {{
    {"stop_after_consecutive_blocks", Presence::Optional, &kU32},
    {"daily_budget_cents", Presence::Optional, &kI64},
    {"weekly_budget_cents", Presence::Optional, &kI64},
    {"kill_switch", Presence::Required, &kBool},
    {"interruption_limit_per_day", Presence::Required, &kU32},
    {"rhythm", Presence::Optional, &kRhythm},
    {"origin_lock", Presence::Defaulted, &kBool},
}};
constexpr Schema kSettings{.shape = Shape::Record, .expectation = "struct GlobalSettings",
                           .fields = kSettingsFields};

constexpr std::array<FieldSchema, 3> kRuleSetFields = {{
    {"agents", Presence::Required, &kAgentList},
    {"layers", Presence::Required, &kLayerList},
    {"settings", Presence::Required, &kSettings},
}};
constexpr Schema kRuleSet{.shape = Shape::Record, .expectation = "struct RuleSet", .fields = kRuleSetFields};

// A plain integer scalar: decimal with an optional sign, or after 0x, 0o or
// 0b. The magnitude is kept in 128 bits so that a number just past the 64-bit
// range can still be named in the out-of-range text.
struct YamlInt {
  bool negative = false;
  unsigned __int128 magnitude = 0;
  bool overflow = false;  // beyond even 128 bits
};

std::optional<YamlInt> parse_int(std::string_view t) {
  YamlInt out;
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    out.negative = t[i] == '-';
    ++i;
  }
  unsigned base = 10;
  if (t.size() - i > 2 && t[i] == '0') {
    if (t[i + 1] == 'x') base = 16;
    if (t[i + 1] == 'o') base = 8;
    if (t[i + 1] == 'b') base = 2;
    if (base != 10) i += 2;
  }
  if (i == t.size()) return std::nullopt;
  constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
  for (; i < t.size(); ++i) {
    const char c = t[i];
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    if (out.magnitude > (kMax - d) / base) {
      out.overflow = true;
    } else {
      out.magnitude = out.magnitude * base + d;
    }
  }
  return out;
}

std::string decimal(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

constexpr unsigned __int128 kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr unsigned __int128 kI64NegMax = static_cast<unsigned __int128>(1) << 63;

// The integer as a Json value when it fits 64 bits.
std::optional<Json> int_value(const YamlInt& n) {
  if (n.overflow) return std::nullopt;
  if (n.negative && n.magnitude != 0) {
    if (n.magnitude > kI64NegMax) return std::nullopt;
    if (n.magnitude == kI64NegMax) return Json(std::numeric_limits<std::int64_t>::min());
    return Json(-static_cast<std::int64_t>(n.magnitude));
  }
  if (n.magnitude > kU64Max) return std::nullopt;
  return Json(static_cast<std::uint64_t>(n.magnitude));
}

std::string int_text(const YamlInt& n, std::string_view written) {
  if (n.overflow) {
    // Too long to convert; named as written, without a plus sign.
    if (written.starts_with('+')) written.remove_prefix(1);
    return std::string(written);
  }
  return (n.negative && n.magnitude != 0 ? "-" : "") + decimal(n.magnitude);
}

// A float of the YAML core schema: [-+]?(.digits|digits[.digits])([eE][-+]?digits)?,
// or .inf and .nan in their three spellings.
std::optional<double> parse_float(std::string_view t) {
  std::string_view body = t;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // from_chars takes neither a leading '+' nor a bare leading '.'.
  std::string digits = int_digits == 0 ? "0" + std::string(body) : std::string(body);
  double value = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (r.ec == std::errc::result_out_of_range) {
    value = std::numeric_limits<double>::infinity();
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// What a scalar is by its look alone: how a value found in the wrong place
// is described ("integer `5`", "string \"yes\"", "unit value").
Json resolve_scalar(const Node& n) {
  if (!resolves_plain(n)) return at(Json(n.text), n.pos);
  if (n.text.empty() || is_null_word(n.text)) return at(Json(), n.pos);
  if (auto b = bool_word(n.text)) return at(Json(*b), n.pos);
  if (auto i = parse_int(n.text)) {
    if (auto v = int_value(*i)) return at(std::move(*v), n.pos);
    if (auto f = parse_float(n.text)) return at(Json(*f), n.pos);
    return at(Json(n.text), n.pos);
  }
  if (auto f = parse_float(n.text)) return at(Json(*f), n.pos);
  return at(Json(n.text), n.pos);
}

// A value that the reader only looks at to refuse: a scalar as it resolves,
// a container as an empty one of its kind (its content is never read).
Json shallow(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Sequence: return at(Json::array(), n.pos);
    case Node::Kind::Mapping: return at(Json::object(), n.pos);
    default: return resolve_scalar(n);
  }
}

class Shaper {
 public:
  Shaper(std::uint64_t alias_limit, std::uint64_t copy_budget)
      : alias_limit_(alias_limit), copy_budget_(copy_budget) {}

  Json shape(const NodePtr& node, const Schema& schema, Presence presence) {
    if (node->kind != Node::Kind::Alias) return shape_node(*node, schema, presence);
    const Node* target = follow(*node);
    if (target == nullptr) return Json();
    if (expansions_ == 0) outer_alias_pos_ = node->pos;
    ++expansions_;
    Json out = shape_node(*target, schema, presence);
    --expansions_;
    return out;
  }

  // The failure that stopped the shaping (the alias limit), if any.
  const std::optional<ReadError>& stopped() const { return stopped_; }

  // The reader's first failure in YAML's own words where YAML words it
  // differently.
  void reword(ReadError& error) const {
    const std::string path = error.path_text();
    for (const Reword& r : rewords_) {
      if (r.path == path && same_pos(r.at, error.pos)) {
        error.message = r.message;
        error.pos = r.report_at;
        return;
      }
    }
  }

 private:
  struct Reword {
    std::string path;
    JsonPos at;  // where the reader will fail
    std::string message;
    JsonPos report_at;
  };

  Json shape_node(const Node& node, const Schema& schema, Presence presence) {
    const Node* n = &node;
    if (expansions_ > 0 && !charge_copy(*n)) return Json();
    if (presence == Presence::Optional && is_empty_or_null(*n)) return at(Json(), n->pos);
    switch (schema.shape) {
      case Shape::Text: return is_scalar(*n) ? at(Json(n->text), n->pos) : shallow(*n);
      case Shape::Bool: {
        if (resolves_plain(*n)) {
          if (auto b = bool_word(n->text)) return at(Json(*b), n->pos);
        }
        return shallow(*n);
      }
      case Shape::Unsigned:
      case Shape::Signed: return integer(*n, schema);
      case Shape::Enum: return enumeration(*n);
      case Shape::Record: return record(*n, schema);
      case Shape::List: return list(*n, schema);
      case Shape::Pair: return pair(*n, schema);
      case Shape::Tagged: return tagged(*n, schema);
    }
    return shallow(*n);
  }

  void stop(JsonPos pos) {
    if (!stopped_) stopped_ = ReadError{"repetition limit exceeded", pos, path_};
  }

  const Node* follow(const Node& n) {
    if (n.kind != Node::Kind::Alias) return &n;
    if (++aliases_followed_ > alias_limit_) {
      stop(n.pos);
      return nullptr;
    }
    return n.target.get();
  }

  bool charge_copy(const Node& n) {
    copied_ += kCopiedNodeCost + (is_scalar(n) ? n.text.size() : 0);
    if (copied_ <= copy_budget_) return true;
    stop(outer_alias_pos_);
    return false;
  }

  std::string path_text() const { return ReadError{{}, {}, path_}.path_text(); }

  // A value the reader is sure to refuse here, with the wording YAML gives
  // for this place. `false` fails every reader this is used for: integers,
  // enumerations, records and tagged values (never booleans).
  Json refuse(const Node& n, std::string message) {
    rewords_.push_back(Reword{path_text(), n.pos, std::move(message), n.pos});
    return at(Json(false), n.pos);
  }

  std::optional<std::string> key_text(const NodePtr& key) {
    const Node* k = follow(*key);
    if (k == nullptr || !is_scalar(*k)) return std::nullopt;
    return k->text;
  }

  Json integer(const Node& n, const Schema& schema) {
    if (resolves_plain(n)) {
      if (auto parsed = parse_int(n.text)) {
        if (schema.shape == Shape::Unsigned && parsed->negative && parsed->magnitude != 0) {
          return refuse(n, "invalid type: integer `" + int_text(*parsed, n.text) + "`, expected " +
                               std::string(schema.expectation));
        }
        if (auto v = int_value(*parsed)) return at(std::move(*v), n.pos);
        return refuse(n, "invalid value: integer `" + int_text(*parsed, n.text) + "`, expected " +
                             std::string(schema.expectation));
      }
    }
    return shallow(n);
  }

  Json enumeration(const Node& n) {
    if (!n.tag.empty() && n.tag.front() == '!') {
      // `mode: !never`: the tag names the value, which carries nothing.
      if (is_scalar(n) && n.plain && (n.text.empty() || is_null_word(n.text))) {
        return at(Json(n.tag.substr(1)), n.pos);
      }
      Node untagged = n;
      untagged.tag.clear();
      return refuse(n, "invalid type: " + describe_found(shallow(untagged)) + ", expected unit");
    }
    if (is_scalar(n)) return at(Json(n.text), n.pos);
    return refuse(n, std::string("invalid type: ") + (n.kind == Node::Kind::Mapping ? "map" : "sequence") +
                         ", expected a YAML tag starting with '!'");
  }

  Json record(const Node& n, const Schema& schema) {
    if (n.kind == Node::Kind::Sequence) {
      return refuse(n, "invalid type: sequence, expected " + std::string(schema.expectation));
    }
    if (n.kind != Node::Kind::Mapping) return is_empty(n) ? at(Json::object(), n.pos) : shallow(n);
    Json out = at(Json::object(), n.pos);
    std::vector<bool> seen(schema.fields.size(), false);
    for (std::size_t i = 0; i + 1 < n.items.size() && !stopped_; i += 2) {
      auto key = key_text(n.items[i]);
      if (!key) continue;
      std::size_t f = 0;
      while (f < schema.fields.size() && schema.fields[f].name != *key) ++f;
      if (f == schema.fields.size()) continue;  // unknown keys are skipped unread
      const FieldSchema& field = schema.fields[f];
      if (seen[f]) {
        // The reader stops at the repeated key and never reads its value.
        out.as_object().emplace_back(*key, at(Json(), n.items[i + 1]->pos));
        continue;
      }
      seen[f] = true;
      path_.emplace_back(field.name);
      Json value = shape(n.items[i + 1], *field.schema, field.presence);
      path_.pop_back();
      out.as_object().emplace_back(*key, std::move(value));
    }
    return out;
  }

  Json list(const Node& n, const Schema& schema) {
    if (n.kind != Node::Kind::Sequence) return is_empty(n) ? at(Json::array(), n.pos) : shallow(n);
    Json out = at(Json::array(), n.pos);
    for (std::size_t i = 0; i < n.items.size() && !stopped_; ++i) {
      path_.push_back("[" + std::to_string(i) + "]");
      out.as_array().push_back(shape(n.items[i], *schema.element, Presence::Required));
      path_.pop_back();
    }
    return out;
  }

  Json pair(const Node& n, const Schema& schema) {
    if (n.kind != Node::Kind::Sequence) return is_empty(n) ? at(Json::array(), n.pos) : shallow(n);
    Json out = at(Json::array(), n.pos);
    for (std::size_t i = 0; i < n.items.size() && !stopped_; ++i) {
      if (i >= 2) {
        // Never read: the reader judges the length once it has two.
        out.as_array().push_back(at(Json(), n.items[i]->pos));
        continue;
      }
      path_.push_back("[" + std::to_string(i) + "]");
      out.as_array().push_back(shape(n.items[i], *schema.element, Presence::Required));
      path_.pop_back();
    }
    if (n.items.size() > 2) {
      std::string message = "invalid length " + std::to_string(n.items.size()) + ", expected sequence of 2 elements";
      rewords_.push_back(Reword{path_text(), n.items[2]->pos, std::move(message), n.pos});
    }
    return out;
  }

  Json tagged(const Node& n, const Schema& schema) {
    if (n.kind == Node::Kind::Sequence) {
      return refuse(n, "invalid type: sequence, expected " + std::string(schema.expectation));
    }
    if (n.kind != Node::Kind::Mapping) return is_empty(n) ? at(Json::object(), n.pos) : shallow(n);
    Json out = at(Json::object(), n.pos);
    bool have_kind = false;
    std::optional<std::size_t> variant;
    NodePtr content;
    std::size_t content_slot = 0;
    for (std::size_t i = 0; i + 1 < n.items.size() && !stopped_; i += 2) {
      auto key = key_text(n.items[i]);
      if (!key) continue;
      const NodePtr& value = n.items[i + 1];
      if (*key == "kind") {
        if (have_kind) {
          out.as_object().emplace_back(*key, at(Json(), value->pos));
          continue;
        }
        have_kind = true;
        path_.emplace_back("kind");
        Json name = shape(value, kText, Presence::Required);
        path_.pop_back();
        if (name.is_string()) {
          for (std::size_t v = 0; v < schema.variants.size(); ++v) {
            if (schema.variants[v] == name.as_string()) variant = v;
          }
        }
        out.as_object().emplace_back(*key, std::move(name));
      } else if (*key == schema.content_key) {
        if (content) {
          out.as_object().emplace_back(*key, at(Json(), value->pos));
          continue;
        }
        content = value;
        content_slot = out.size();
        out.as_object().emplace_back(*key, Json());
      }
    }
    if (content && !stopped_) {
      // The content is shaped once the tag has named the variant, wherever
      // it stood, as the reader reads it.
      path_.emplace_back(schema.content_key);
      Json value;
      const Schema* data = variant ? schema.contents[*variant] : nullptr;
      if (data != nullptr) {
        value = shape(content, *data, Presence::Required);
      } else if (const Node* c = follow(*content)) {
        value = is_empty_or_null(*c) ? at(Json(), c->pos) : shallow(*c);
      }
      path_.pop_back();
      out.as_object()[content_slot].second = std::move(value);
    }
    return out;
  }

  std::uint64_t alias_limit_;
  std::uint64_t copy_budget_;
  std::uint64_t aliases_followed_ = 0;
  std::uint64_t copied_ = 0;
  int expansions_ = 0;  // aliases being shaped right now, one inside another
  JsonPos outer_alias_pos_;  // the outermost of them
  std::vector<std::string> path_;
  std::vector<Reword> rewords_;
  std::optional<ReadError> stopped_;
};

}  // namespace

std::expected<RuleSet, std::string> rule_set_deserialize_yaml(std::string_view text) {
  YamlParser parser(text);
  Event event;

  // STREAM-START, then either a document or the end of the stream.
  JsonPos document_start;
  for (;;) {
    if (auto error = event.read(parser)) return std::unexpected(std::move(*error));
    const yaml_event_type_t type = event.get().type;
    if (type == YAML_STREAM_START_EVENT) continue;
    if (type == YAML_STREAM_END_EVENT) return std::unexpected(std::string("EOF while parsing a value"));
    if (type == YAML_DOCUMENT_START_EVENT) {
      document_start = mark_pos(event.get().start_mark);
      break;
    }
    return std::unexpected(std::string("unexpected event before a document"));
  }

  auto doc = Composer(parser, document_start).compose();
  if (!doc) return std::unexpected(std::move(doc.error()));

  Shaper shaper(doc->event_count * kAliasesPerEvent, kCopyBudgetBase + kCopyBudgetPerByte * text.size());
  Json value = shaper.shape(doc->root, kRuleSet, Presence::Required);
  if (shaper.stopped()) return std::unexpected(failure_text(*shaper.stopped()));

  auto rules = read_rule_set(value);
  if (!rules) {
    ReadError error = std::move(rules.error());
    shaper.reword(error);
    return std::unexpected(failure_text(error));
  }

  // Only a document read whole lets the stream be looked at again.
  if (auto error = event.read(parser)) return std::unexpected(std::move(*error));
  if (event.get().type == YAML_DOCUMENT_START_EVENT) {
    return std::unexpected(std::string("deserializing from YAML containing more than one document is not supported"));
  }
  return std::move(*rules);
}

}  // namespace korva
