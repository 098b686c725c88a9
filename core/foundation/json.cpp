#include "core/foundation/json.hpp"
#include "core/foundation/canonical_object.hpp"
#include "core/foundation/fatal.hpp"
#include "core/foundation/json_out.hpp"
#include "core/foundation/utf8.hpp"

#include <limits>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace korva {

// ---- Value methods ---------------------------------------------------------

const Json* Json::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const Member& m : as_object()) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

Json* Json::find(std::string_view key) {
  return const_cast<Json*>(static_cast<const Json&>(*this).find(key));
}

Json& Json::set(std::string_view key, Json value) {
  if (is_null()) v_ = Object{};
  Object& members = as_object();
  for (Member& m : members) {
    if (m.first == key) {
      m.second = std::move(value);
      return m.second;
    }
  }
  members.emplace_back(std::string(key), std::move(value));
  return members.back().second;
}

Json& Json::push_back(Json value) {
  if (is_null()) v_ = Array{};
  Array& elements = as_array();
  elements.push_back(std::move(value));
  return elements.back();
}

std::size_t Json::size() const {
  if (is_object()) return as_object().size();
  if (is_array()) return as_array().size();
  return 0;
}

// ---- UTF-8 -----------------------------------------------------------------

namespace {

// The sequence that starts at p (n bytes available, n >= 1), read by the
// foundation's one UTF-8 reader: len is its length when well formed, else
// that of its maximal ill-formed subpart.
bool utf8_sequence(const unsigned char* p, std::size_t n, std::size_t& len) {
  const Utf8Span span = utf8_span(std::string_view(reinterpret_cast<const char*>(p), n));
  len = span.length;
  return span.well_formed;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight bytes at a time while none has its high bit set: the texts
    // checked here (every column of every ledger entry read) are mostly ASCII.
    if (n - i >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    if (!utf8_sequence(p + i, n - i, len)) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::string out;
  out.reserve(n);
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    if (utf8_sequence(p + i, n - i, len)) {
      i += len;
      continue;
    }
    out.append(text.data() + run, i - run);
    out.append(kReplacement);
    i += len;
    run = i;
  }
  out.append(text.data() + run, n - run);
  return out;
}

std::optional<std::int64_t> json_int64(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->type() == Json::Type::Int) return value->as_int();
  if (value->type() == Json::Type::Uint &&
      value->as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value->as_uint());
  }
  return std::nullopt;
}

std::string_view json_str_ref(const Json& object, std::string_view key) {
  const Json* member = object.find(key);
  if (member == nullptr || !member->is_string()) return {};
  return member->as_string();
}

// ---- Writers ---------------------------------------------------------------

namespace {

using json_detail::Out;

// About how many bytes the compact text of a value takes, escapes left out:
// enough to take the room for a large text in one go.
std::size_t compact_size_hint(const Json& v) {
  switch (v.type()) {
    case Json::Type::String: return v.as_string().size() + 2;
    case Json::Type::Array: {
      std::size_t n = 2;
      for (const Json& e : v.as_array()) n += compact_size_hint(e) + 1;
      return n;
    }
    case Json::Type::Object: {
      std::size_t n = 2;
      for (const Json::Member& m : v.as_object()) n += m.first.size() + 4 + compact_size_hint(m.second);
      return n;
    }
    default: return 8;
  }
}

// Room for the text of `v`: the hint and a little for escapes.
std::size_t expected_size(const Json& v) {
  const std::size_t hint = compact_size_hint(v);
  return hint + hint / 32 + 64;
}

// Bytes below 0x80 that a string cannot hold raw: the control characters,
// the quotation mark and the backslash.
// What a byte asks of the string writer: nothing (copied as it stands), an
// escape, or a look at the UTF-8 sequence it begins.
enum ByteClass : unsigned char { kPlain = 0, kEscape = 1, kMultiByte = 2 };

constexpr std::array<ByteClass, 256> make_byte_classes() {
  std::array<ByteClass, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kEscape;
  t['"'] = kEscape;
  t['\\'] = kEscape;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kMultiByte;
  return t;
}
constexpr std::array<ByteClass, 256> kByteClass = make_byte_classes();

void write_escape(Out& out, unsigned char c) {
  switch (c) {
    case '"': out.put("\\\""); return;
    case '\\': out.put("\\\\"); return;
    case '\b': out.put("\\b"); return;
    case '\f': out.put("\\f"); return;
    case '\n': out.put("\\n"); return;
    case '\r': out.put("\\r"); return;
    case '\t': out.put("\\t"); return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.put(esc, 6);
    }
  }
}

// Writes a string in quotes. Runs of bytes that need nothing are copied in
// one go; a broken UTF-8 sequence becomes U+FFFD, so outside text can never
// make a writer fail or produce text that is not UTF-8.
void write_string(Out& out, std::string_view s) {
  // Under a limit, only the start of a long string can reach the text: every
  // byte read gives at least one byte written, so bytes past the room (and a
  // few more, for a sequence that a cut would break) are never looked at.
  if (out.room() < s.size() && s.size() - out.room() > 8) s = s.substr(0, out.room() + 8);
  out.put('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < n) {
    while (i < n && kByteClass[p[i]] == kPlain) ++i;
    if (i == n) break;
    const unsigned char c = p[i];
    if (kByteClass[c] == kEscape) {
      out.put(s.data() + run, i - run);
      write_escape(out, c);
      run = ++i;
      continue;
    }
    std::size_t len = 0;
    if (utf8_sequence(p + i, n - i, len)) {
      i += len;
      continue;
    }
    out.put(s.data() + run, i - run);
    out.put(kReplacement);
    i += len;
    run = i;
  }
  out.put(s.data() + run, n - run);
  out.put('"');
}

template <class I>
void write_integer(Out& out, I value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.put(buf, static_cast<std::size_t>(r.ptr - buf));
}

// A float in the shortest digits that read back to the same 64-bit value,
// laid out as the Ryu library's "pretty" output lays it out, so the bytes
// are fixed: plain decimal with at least one digit after the point for
// magnitudes from 1e-5 up to below 1e16, scientific notation outside that
// range ("1e16", "1.5e-7").
void write_float(Out& out, double d) {
  if (!std::isfinite(d)) {
    out.put("null");
    return;
  }
  if (std::signbit(d)) out.put('-');
  d = std::fabs(d);
  if (d == 0.0) {
    out.put("0.0");
    return;
  }
  // Scientific output gives the shortest digits with a single digit before
  // the point: "d.ddde+XX".
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e_at = sci.find('e');
  char digits[20];
  int n = 0;
  for (std::size_t i = 0; i < e_at; ++i) {
    if (sci[i] != '.') digits[n++] = sci[i];
  }
  int exp10 = 0;
  const char* exp_begin = sci.data() + e_at + 1;
  if (*exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, sci.data() + sci.size(), exp10);
  // value = digits x 10^k, with kk the position of the decimal point.
  const int k = exp10 - (n - 1);
  const int kk = n + k;
  const std::string_view ds(digits, static_cast<std::size_t>(n));
  if (k >= 0 && kk <= 16) {
    out.put(ds);
    out.fill(static_cast<std::size_t>(k), '0');
    out.put(".0");
  } else if (kk > 0 && kk <= 16) {
    out.put(ds.substr(0, static_cast<std::size_t>(kk)));
    out.put('.');
    out.put(ds.substr(static_cast<std::size_t>(kk)));
  } else if (kk > -5 && kk <= 0) {
    out.put("0.");
    out.fill(static_cast<std::size_t>(-kk), '0');
    out.put(ds);
  } else {
    out.put(ds[0]);
    if (n > 1) {
      out.put('.');
      out.put(ds.substr(1));
    }
    out.put('e');
    write_integer(out, kk - 1);
  }
}

void write_scalar(Out& out, const Json& v) {
  switch (v.type()) {
    case Json::Type::Null: out.put("null"); return;
    case Json::Type::Bool: out.put(v.as_bool() ? "true" : "false"); return;
    case Json::Type::Int: write_integer(out, v.as_int()); return;
    case Json::Type::Uint: write_integer(out, v.as_uint()); return;
    case Json::Type::Float: write_float(out, v.as_float()); return;
    case Json::Type::String: write_string(out, v.as_string()); return;
    case Json::Type::Array:
    case Json::Type::Object: return;  // containers are the callers' business
  }
}

// Keys compare as unsigned bytes, a prefix first. Most keys of a record
// differ in their first byte, which settles them without a library call.
int compare_keys(const std::string& a, const std::string& b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]) ? -1 : 1;
  }
  return a.compare(b);
}

// The canonical writer sorts pointers to members, never the members: one
// scratch vector serves every depth (each object sorts its own slice at the
// end and gives it back when done), so a whole text costs one allocation
// besides the output.
class CanonicalWriter {
 public:
  explicit CanonicalWriter(Out& out) : out_(out) {}

  void write(const Json& v) {
    if (v.is_array()) {
      out_.put('[');
      bool first = true;
      for (const Json& e : v.as_array()) {
        if (!first) out_.put(',');
        first = false;
        write(e);
      }
      out_.put(']');
    } else if (v.is_object()) {
      write_object(v.as_object());
    } else {
      write_scalar(out_, v);
    }
  }

 private:
  void write_object(const Json::Object& members) {
    const std::size_t begin = scratch_.size();
    for (const Json::Member& m : members) scratch_.push_back(&m);
    const std::size_t end = scratch_.size();
    // Equal keys (a value read from text may repeat one) stay in document
    // order, and only the last of them is written: a parsed JSON map keeps
    // the last value, and a text that is hashed or signed must never carry
    // the same key twice.
    std::sort(scratch_.begin() + static_cast<std::ptrdiff_t>(begin), scratch_.begin() + static_cast<std::ptrdiff_t>(end),
              [](const Json::Member* a, const Json::Member* b) {
                const int c = compare_keys(a->first, b->first);
                return c != 0 ? c < 0 : a < b;
              });
    out_.put('{');
    bool first = true;
    for (std::size_t i = begin; i < end; ++i) {
      const Json::Member* m = scratch_[i];
      if (i + 1 < end && compare_keys(scratch_[i + 1]->first, m->first) == 0) continue;
      if (!first) out_.put(',');
      first = false;
      write_string(out_, m->first);
      out_.put(':');
      write(m->second);
    }
    out_.put('}');
    scratch_.resize(begin);
  }

  Out& out_;
  std::vector<const Json::Member*> scratch_;
};

void write_compact(Out& out, const Json& v) {
  if (v.is_array()) {
    out.put('[');
    bool first = true;
    for (const Json& e : v.as_array()) {
      if (out.full()) return;
      if (!first) out.put(',');
      first = false;
      write_compact(out, e);
    }
    out.put(']');
  } else if (v.is_object()) {
    out.put('{');
    bool first = true;
    for (const Json::Member& m : v.as_object()) {
      if (out.full()) return;
      if (!first) out.put(',');
      first = false;
      write_string(out, m.first);
      out.put(':');
      write_compact(out, m.second);
    }
    out.put('}');
  } else {
    write_scalar(out, v);
  }
}

void write_indent(Out& out, std::size_t depth) {
  out.put('\n');
  out.fill(depth * 2, ' ');
}

void write_pretty(Out& out, const Json& v, std::size_t depth) {
  if (v.is_array()) {
    const Json::Array& elements = v.as_array();
    if (elements.empty()) {
      out.put("[]");
      return;
    }
    out.put('[');
    bool first = true;
    for (const Json& e : elements) {
      if (!first) out.put(',');
      first = false;
      write_indent(out, depth + 1);
      write_pretty(out, e, depth + 1);
    }
    write_indent(out, depth);
    out.put(']');
  } else if (v.is_object()) {
    const Json::Object& members = v.as_object();
    if (members.empty()) {
      out.put("{}");
      return;
    }
    out.put('{');
    bool first = true;
    for (const Json::Member& m : members) {
      if (!first) out.put(',');
      first = false;
      write_indent(out, depth + 1);
      write_string(out, m.first);
      out.put(": ");
      write_pretty(out, m.second, depth + 1);
    }
    write_indent(out, depth);
    out.put('}');
  } else {
    write_scalar(out, v);
  }
}

}  // namespace

std::string canonical_json(const Json& value) {
  Out out(expected_size(value));
  CanonicalWriter(out).write(value);
  return out.finish();
}

std::string json_compact(const Json& value) {
  Out out(expected_size(value));
  write_compact(out, value);
  return out.finish();
}

std::string json_compact_start(const Json& value, std::size_t max_bytes) {
  Out out(std::min(expected_size(value), max_bytes), max_bytes);
  write_compact(out, value);
  return out.finish();
}

std::string json_pretty(const Json& value) {
  Out out;
  write_pretty(out, value, 0);
  return out.finish();
}

CanonicalObject::CanonicalObject(std::size_t expected) : out_(expected) { out_.put('{'); }

void CanonicalObject::key(CanonicalKey key) {
  const std::string_view k = key.text();
  if (array_[depth_]) fatal("canonical record member written inside an array");
  if (any_[depth_]) {
    const std::string_view before = last_[depth_];
    // Bytes compare as unsigned, as canonical_json sorts them; the keys are
    // ASCII, where the plain comparison agrees.
    if (!(before < k)) fatal("canonical record members out of order");
    out_.put(',');
  }
  any_[depth_] = true;
  last_[depth_] = k;
  out_.put('"');
  out_.put(k);
  out_.put("\":");
}

void CanonicalObject::item() {
  if (!array_[depth_]) fatal("canonical record item written outside an array");
  if (any_[depth_]) out_.put(',');
  any_[depth_] = true;
}

void CanonicalObject::open(bool array) {
  if (depth_ + 1 == kMaxDepth) fatal("canonical record nested too deep");
  ++depth_;
  any_[depth_] = false;
  array_[depth_] = array;
  out_.put(array ? '[' : '{');
}

void CanonicalObject::string(CanonicalKey key, std::string_view value) {
  this->key(key);
  write_string(out_, value);
}

void CanonicalObject::integer(CanonicalKey key, std::int64_t value) {
  this->key(key);
  write_integer(out_, value);
}

void CanonicalObject::unsigned_integer(CanonicalKey key, std::uint64_t value) {
  this->key(key);
  write_integer(out_, value);
}

void CanonicalObject::null(CanonicalKey key) {
  this->key(key);
  out_.put("null");
}

void CanonicalObject::object(CanonicalKey key) {
  this->key(key);
  open(false);
}

void CanonicalObject::array(CanonicalKey key) {
  this->key(key);
  open(true);
}

void CanonicalObject::string_item(std::string_view value) {
  item();
  write_string(out_, value);
}

void CanonicalObject::bool_item(bool value) {
  item();
  out_.put(value ? "true" : "false");
}

void CanonicalObject::array_item() {
  item();
  open(true);
}

void CanonicalObject::end() {
  if (depth_ == 0) fatal("canonical record closed more often than opened");
  out_.put(array_[depth_] ? ']' : '}');
  --depth_;
}

CanonicalJsonText CanonicalObject::finish() && {
  if (depth_ != 0) {
    fatal(array_[depth_] ? "canonical record finished with an array open"
                         : "canonical record finished with an object open");
  }
  out_.put('}');
  return CanonicalJsonText(out_.finish());
}

}  // namespace korva
