/*
 * Turns a record's JSON payload into the display strings of a report: table rows for a month,
 * plain lines for a day or week, along with dates, cover sentences and word wrap. The small
 * readers come first and pass null pointers along, so a missing or wrongly typed member ends as 0
 * or an empty text, and the two report builders can chain lookups without stopping for an error.
 * Labels go through the calendar parsers, and a label that fails to parse has a fixed fallback
 * instead of a failure. No state is kept between calls, so the functions can be called in any
 * order.
 */
#include "core/proof/report_text.hpp"

#include <array>

#include "core/foundation/shared_helpers.hpp"
#include "core/proof/calendar.hpp"

namespace korva {

namespace {

constexpr std::array<std::string_view, 12> kMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 12> kShortMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Clamps a month number to an index of the two name tables: 0 gives slot 0, 3 gives slot 2, 13
// gives slot 11. The bounds are tested while the number is still signed, because a negative one
// cast to size_t would index far past the end.
std::size_t month_slot(std::int64_t month) {
  if (month < 1) return 0;
  if (month > 12) return 11;
  return static_cast<std::size_t>(month - 1);
}

// The (year, month, day) of a date label that names a real day.
std::optional<CivilDate> read_date_label(std::string_view label) {
  // The label becomes a day number and then its parts again. A label that names no real day, such
  // as 2025-02-30, stops here, and the callers choose their own fallback.
  const std::optional<std::int64_t> day = parse_date_label(label);
  if (!day) return std::nullopt;
  return civil_from_days(*day);
}

// A count of the payload: an integer that is not negative; anything else,
// a missing member included, reads as 0.
std::uint64_t count_of(const Json* value) {
  if (value == nullptr) return 0;
  // The JSON value keeps signed and unsigned integers apart, so both types are accepted. The sign
  // is tested before the cast, since -3 would otherwise turn into 18446744073709551613.
  if (value->type() == Json::Type::Uint) return value->as_uint();
  if (value->type() == Json::Type::Int && value->as_int() >= 0) return static_cast<std::uint64_t>(value->as_int());
  return 0;
}

// Tells a real 0 from a missing or unusable number, which count_of folds together. The chain row
// needs that difference to know whether the month had entries.
bool is_count(const Json* value) {
  return value != nullptr && (value->type() == Json::Type::Uint ||
                              (value->type() == Json::Type::Int && value->as_int() >= 0));
}

// A null object gives a null member, so lookups can be nested: with no "deciders" in the payload,
// "second_key" below it is null too and its counts read as 0.
const Json* member(const Json* object, std::string_view key) {
  return object == nullptr ? nullptr : object->find(key);
}

std::uint64_t count_at(const Json* object, std::string_view key) { return count_of(member(object, key)); }

// Sums are kept in 128 bits so that counts near the top of the 64-bit range
// add up to their true total instead of wrapping round.
using Sum = unsigned __int128;

// std::to_string has no overload for 128-bit integers, so the digits are made by hand. Zero is
// answered first because the loop would write no digit for it.
std::string decimal(Sum value) {
  if (value == 0) return "0";
  // The largest 128-bit value has 39 decimal digits, so 40 places are enough.
  char digits[40];
  std::size_t n = 0;
  while (value != 0) {
    // The lowest digit comes out first: 15 is stored as '5', '1' and read backwards below to give
    // "15".
    digits[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  }
  std::string out;
  out.reserve(n);
  while (n > 0) out += digits[--n];
  return out;
}

std::string decimal(std::uint64_t value) { return std::to_string(value); }

// A member that is missing or not a string reads as an empty text. Passed on as a date label, that
// gives day 0 in day_of_month and an empty text in short_date.
std::string_view text_at(const Json* object, std::string_view key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_string() ? std::string_view(value->as_string()) : std::string_view();
}

}  // namespace

std::string_view month_name(std::int64_t month) { return kMonthNames[month_slot(month)]; }

std::string_view short_month_name(std::int64_t month) { return kShortMonthNames[month_slot(month)]; }

std::string month_heading(std::string_view month_label) {
  const std::optional<YearMonth> m = parse_month_label(month_label);
  if (!m) return std::string(month_label);
  std::string out(month_name(m->month));
  out += ' ';
  // The year is printed as a number, so leading zeros of the label are lost: 0999-12 gives
  // "December 999".
  out += std::to_string(m->year);
  return out;
}

std::string_view label_month_name(std::string_view month_label) {
  const std::optional<YearMonth> m = parse_month_label(month_label);
  return month_name(m ? m->month : 1);
}

std::int64_t day_of_month(std::string_view date_label) {
  const std::optional<CivilDate> d = read_date_label(date_label);
  return d ? d->day : 0;
}

std::string short_date(std::string_view date_label) {
  const std::optional<CivilDate> d = read_date_label(date_label);
  if (!d) return std::string(date_label);
  std::string out = std::to_string(d->day);
  out += ' ';
  out += short_month_name(d->month);
  out += ' ';
  out += std::to_string(d->year);
  return out;
}

std::string_view cover_title(Audience audience) {
  switch (audience) {
    case Audience::Yourself: return "Yourself";
    case Audience::Client: return "A client";
    case Audience::Insurer: return "An insurer";
    case Audience::Auditor: return "An auditor";
  }
  // Reached only by a value outside the four enumerators. With no default case in the switch,
  // compilers can still warn when a new audience is not handled.
  return "Yourself";
}

// The month is inserted as given, and only the client and insurer sentences use it; the other two
// texts are fixed.
std::string cover_sentence(Audience audience, std::string_view month) {
  std::string out;
  switch (audience) {
    case Audience::Client:
      out = "For a client: \u201cWhere AI Agents worked for you in ";
      out += month;
      out += ", they worked through Korva under set rules. The steps those rules mark for a person waited "
             "for one. This is the signed count for the month.\u201d";
      return out;
    case Audience::Insurer:
      out = "For an insurer: \u201cThese are the controls in place and how often they acted in ";
      out += month;
      out += ".\u201d Whether it changes anything in your cover is for the insurer to say.";
      return out;
    case Audience::Auditor:
      return "For an auditor: the counts, the people who decided, the period and the chain status, with a "
             "link where the signature can be checked.";
    case Audience::Yourself:
      break;
  }
  return "For yourself: one page a month with what your Agents did through Korva, what waited for you, and "
         "what was stopped.";
}

// Callers may rely on the order of the rows and on there being six of them: each block below
// pushes exactly one row, even when the payload is empty.
std::vector<ReportRow> month_rows(const ReportRecord& record) {
  const Json* p = &record.payload;
  // These values stand when the label is not a month, so 2025-13 is shown as "January 0".
  std::int64_t year = 0;
  std::int64_t month = 1;
  if (const std::optional<YearMonth> m = parse_month_label(record.label)) {
    year = m->year;
    month = m->month;
  }

  std::vector<ReportRow> rows;
  rows.reserve(6);

  {
    ReportRow row{"Period", "", ""};
    // The two days come from the payload, while the month and year come from the label. A day that
    // cannot be read prints as 0, as in "0 to 31 March 2025".
    row.td = std::to_string(day_of_month(text_at(p, "first_day")));
    row.td += " to ";
    row.td += std::to_string(day_of_month(text_at(p, "last_day")));
    row.td += ' ';
    row.td += month_name(month);
    row.td += ' ';
    row.td += std::to_string(year);
    rows.push_back(std::move(row));
  }

  {
    const Json* totals = member(p, "totals");
    const std::uint64_t a = count_at(totals, "allowed");
    const std::uint64_t b = count_at(totals, "asked");
    const std::uint64_t c = count_at(totals, "stopped");
    // Widening the first operand makes the whole sum 128 bits wide, since the addition runs from
    // left to right. Widening the finished sum would come too late, after a 64-bit wrap.
    ReportRow row{"Actions recorded", decimal(Sum(a) + b + c), ""};
    row.small = decimal(a) + " went fine \u00b7 " + decimal(b) + " asked a person \u00b7 " + decimal(c) + " stopped";
    rows.push_back(std::move(row));
  }

  {
    const Json* deciders = member(p, "deciders");
    const Json* device_answers = member(deciders, "this_device");
    const Sum device = Sum(count_at(device_answers, "yes")) + count_at(device_answers, "no");
    Sum phones = 0;
    const Json* phone_list = member(deciders, "phones");
    // A value that is not a list leaves the phone total at 0, and the answers at the device are
    // still counted.
    if (phone_list != nullptr && phone_list->is_array()) {
      for (const Json& phone : phone_list->as_array()) {
        phones += Sum(count_at(&phone, "yes")) + count_at(&phone, "no");
      }
    }
    ReportRow row{"People who decided", decimal(device + phones) + " answers", ""};
    row.small = decimal(device) + " answered at the device, " + decimal(phones) + " on a phone";
    const Json* second_key = member(deciders, "second_key");
    const std::uint64_t needed = count_at(second_key, "needed");
    // The second key part appears only when one was needed, so a month without any does not carry
    // a run of zeros.
    if (needed != 0) {
      row.small += " \u00b7 a second key was needed " + decimal(needed) + " times: " +
                   decimal(count_at(second_key, "given")) + " given, " + decimal(count_at(second_key, "refused")) +
                   " refused, " + decimal(count_at(second_key, "expired")) + " not answered in time";
    }
    rows.push_back(std::move(row));
  }

  {
    // The row starts with its fallback text, which stays when "agents" is missing or null. An
    // empty object counts as recorded and gives "0 covered, 0 in Watching". The remark is the same
    // either way.
    ReportRow row{"Agents", "Not recorded for this month", "a Watching Agent is recorded, not stopped or asked"};
    const Json* agents = member(p, "agents");
    if (agents != nullptr && !agents->is_null()) {
      row.td = decimal(count_at(agents, "covered")) + " covered, " + decimal(count_at(agents, "watching")) +
               " in Watching";
    }
    rows.push_back(std::move(row));
  }

  {
    const Json* chain = member(p, "chain");
    const Json* unbroken = member(chain, "unbroken");
    const Json* from_seq = member(chain, "from_seq");
    const Json* to_seq = member(chain, "to_seq");
    // The row starts as broken, and only a boolean true lifts it. A missing chain, a missing
    // member or the text "true" must not read as unbroken.
    ReportRow row{"Chain", "Broken: the entries of this month do not link up", ""};
    if (unbroken != nullptr && unbroken->is_bool() && unbroken->as_bool()) {
      // The first sequence number alone decides whether the month had entries; a 0 there counts as
      // a number.
      row.td = is_count(from_seq) ? "Unbroken from the first entry of the month to the last" : "No entries this month";
    }
    // The range needs both ends but not an unbroken chain, so a broken month still names the
    // entries concerned.
    if (is_count(from_seq) && is_count(to_seq)) {
      row.small = "entries " + decimal(count_of(from_seq)) + " to " + decimal(count_of(to_seq));
    }
    rows.push_back(std::move(row));
  }

  {
    const std::string_view key = record.signer;
    std::string shown;
    // Up to 8 bytes the first four and last four would already cover the whole key, so it is shown
    // in full. At 9 bytes, abcdefghi becomes abcd…fghi.
    if (key.size() > 8) {
      shown = std::string(key.substr(0, 4)) + "\u2026" + std::string(key.substr(key.size() - 4));
    } else {
      shown = key;
    }
    rows.push_back(ReportRow{"Signed by", "ed25519 " + shown, "self-signed; it does not prove who holds the key"});
  }
  return rows;
}

std::vector<std::string> period_lines(const ReportRecord& record) {
  const Json* p = &record.payload;
  std::vector<std::string> lines;
  // Twelve lines are fixed, which leaves room for four agents before the vector has to grow.
  lines.reserve(16);
  // A week label such as 2025-W10 is not a date, so the week's two dates are read from the
  // payload. Any other kind takes its date from the label.
  if (record.kind == kProofKindWeek) {
    lines.emplace_back("Your week with Korva");
    lines.push_back(short_date(text_at(p, "monday")) + " \u2013 " + short_date(text_at(p, "sunday")) + "  (week " +
                    std::string(record.label) + ")");
  } else {
    lines.emplace_back("Your day with Korva");
    lines.push_back(short_date(record.label));
  }
  lines.emplace_back();

  const Json* totals = member(p, "totals");
  lines.push_back("Actions that went fine: " + decimal(count_at(totals, "allowed")));
  lines.push_back("Questions asked: " + decimal(count_at(totals, "asked")));
  lines.push_back("Things stopped: " + decimal(count_at(totals, "stopped")));
  const Json* answers = member(p, "answers");
  const std::uint64_t yes = count_at(answers, "yes");
  const std::uint64_t always = count_at(answers, "always");
  const std::uint64_t no = count_at(answers, "no");
  std::string answered = "You answered: " + decimal(yes) + " yes, " + decimal(always) + " always, " + decimal(no) + " no";
  // Questions asked in the period that got none of the three answers are
  // still waiting; saying nothing would let the reader take the answers for
  // all of them. Answers can outnumber the period's questions (an ask made
  // the day before), and then nothing is open.
  const Sum asked = count_at(totals, "asked");
  // Added in 128 bits, because three large counts could wrap to a small total and make answered
  // questions look open.
  const Sum given = Sum(yes) + always + no;
  // The subtraction is unsigned, so this test must come first: 3 asked and 4 given would otherwise
  // wrap to a huge number of open questions.
  if (asked > given) {
    const Sum open = asked - given;
    answered += "; " + decimal(open) + (open == 1 ? " question is still open" : " questions are still open");
  }
  lines.push_back(std::move(answered));
  const Json* money = member(p, "money_actions");
  lines.push_back("Money-type actions: " + decimal(count_at(money, "let_through")) + " let through, " +
                  decimal(count_at(money, "asked")) + " asked, " + decimal(count_at(money, "refused")) +
                  " refused");
  const Json* passes = member(p, "passes");
  lines.push_back("Passes: " + decimal(count_at(passes, "created")) + " made, " +
                  decimal(count_at(passes, "cancelled")) + " cancelled, " + decimal(count_at(passes, "used")) +
                  " used");
  lines.push_back("Times you stopped everything: " + decimal(count_at(member(p, "stops"), "count")));
  lines.emplace_back();
  lines.emplace_back("Your Agents (fine / asked / stopped)");

  const Json* assistants = member(p, "assistants");
  // An empty list and a value that is not a list take the same path, so the heading above is
  // always followed by at least one line.
  if (assistants != nullptr && assistants->is_array() && assistants->size() > 0) {
    for (const Json& assistant : assistants->as_array()) {
      lines.push_back("  " + std::string(text_at(&assistant, "name_en")) + ": " +
                      decimal(count_at(&assistant, "allowed")) + " / " + decimal(count_at(&assistant, "asked")) +
                      " / " + decimal(count_at(&assistant, "stopped")));
    }
  } else {
    lines.emplace_back("  None were active.");
  }
  return lines;
}

// Fills lines greedily, taking white space and words off the front of the text until nothing is
// left. Runs of white space, line breaks included, shrink to one space or a line end.
std::vector<std::string> wrap_words(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string current;
  while (!text.empty()) {
    if (const std::size_t space = white_space_at_front(text)) {
      text.remove_prefix(space);
      continue;
    }
    // The front is known not to be white space here, so the word gets at least one byte and each
    // pass shortens the text.
    std::size_t end = 0;
    while (end < text.size() && white_space_at_front(text.substr(end)) == 0) ++end;
    const std::string_view word = text.substr(0, end);
    text.remove_prefix(end);
    // Tested before the width, so a word longer than a line starts one of its own without an empty
    // line being pushed ahead of it. The width test counts the joining space: 5 + 1 + 4 bytes fit
    // a width of 10 but not 9.
    if (current.empty()) {
      current = word;
    } else if (current.size() + 1 + word.size() > width) {
      lines.push_back(std::move(current));
      current = word;
    } else {
      current += ' ';
      current += word;
    }
  }
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

}  // namespace korva
