#include "core/broker/exchanges/exchange_call.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/foundation/lower_case.hpp"
#include "core/action/url.hpp"

namespace korva {
namespace {

// One pass of "%" decoding: an escape of two hexadecimal digits becomes
// its byte, anything else stays; the bytes are then read as UTF-8.
std::string percent_decode_pass(std::string_view text) { return utf8_lossy(url_percent_decode(text)); }

bool holds_money_move_word(std::string_view squashed) {
  return std::any_of(std::begin(kMoneyMoveWords), std::end(kMoneyMoveWords),
                     [&](std::string_view word) { return squashed.find(word) != std::string_view::npos; });
}

void collect_keys(const Json& value, int depth, std::vector<std::string>& out) {
  if (depth > 4) return;
  if (value.is_array()) {
    for (const Json& element : value.as_array()) collect_keys(element, depth + 1, out);
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.as_object()) {
      out.push_back(key);
      collect_keys(member, depth + 1, out);
    }
  }
}

std::string tool_name(const Profile& profile, std::string_view verb) {
  return "mcp__" + profile.id + "__" + std::string(verb);
}

ClassifiedCall exchange_call(const Profile& profile, std::string_view verb,
                             std::vector<std::pair<std::string, Json>> input, std::uint8_t effect,
                             std::optional<std::string> undo_kind = std::nullopt, bool known = true) {
  return ClassifiedCall{tool_name(profile, verb), tool_input_object(std::move(input)), std::move(undo_kind), known,
                        effect};
}

// A number as the decision sees it; only finite numbers are written.
Json number_value(std::optional<double> n) { return n && std::isfinite(*n) ? Json(*n) : Json(); }

// Whether an object anywhere in the value gives one key twice.
bool has_repeated_key(const Json& value) {
  if (value.is_array()) {
    return std::any_of(value.as_array().begin(), value.as_array().end(), has_repeated_key);
  }
  if (!value.is_object()) return false;
  std::vector<std::string_view> keys;
  for (const auto& [key, member] : value.as_object()) {
    keys.push_back(key);
    if (has_repeated_key(member)) return true;
  }
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

ClassifiedCall place_order_call(const Profile& profile, const OrderMap& m,
                                const std::map<std::string, std::string>& captures, std::string_view path,
                                const Json& body) {
  // An order body that gives a key twice cannot be read with certainty: the
  // exchange may take the other price or volume than the one read here, so
  // the order is not recognised at all rather than judged on a guess.
  if (has_repeated_key(body)) {
    return exchange_call(profile, "deny_unknown", {{"path", Json(path)}}, 0, std::nullopt, false);
  }
  if (m.validate) {
    const Json* flag = json_member(body, *m.validate);
    if (flag != nullptr && ((flag->is_bool() && flag->as_bool()) || (flag->is_string() && flag->as_string() == "true"))) {
      std::optional<Json> pair = first_value(m.pair, captures, body);
      return exchange_call(profile, "check_draft", {{"pair", pair ? std::move(*pair) : Json()}}, 0);
    }
  }

  const std::optional<Json> pair_value = first_value(m.pair, captures, body);
  std::string pair = json_value_text(pair_value ? &*pair_value : nullptr).value_or("");

  const std::optional<Json> volume_value = first_value(m.volume, captures, body);
  std::optional<double> volume = number_of(volume_value ? &*volume_value : nullptr);

  std::string side;
  if (m.side_fixed) {
    side = *m.side_fixed;
  } else {
    const std::optional<Json> side_value = first_value(m.side, captures, body);
    side = json_value_text(side_value ? &*side_value : nullptr).value_or("");
  }
  if (m.signed_volume && volume) {
    side = *volume < 0 ? "sell" : "buy";
    volume = std::fabs(*volume);
  }
  if (m.side_lower) side = lower_case(side);

  std::string order_type;
  if (m.kind_fixed) {
    order_type = *m.kind_fixed;
  } else if (m.kind_from) {
    order_type = m.kind_from->otherwise;
    const Json* object = json_path_get(body, m.kind_from->object);
    if (object != nullptr && object->is_object()) {
      for (const auto& [key, kind] : m.kind_from->has) {
        if (object->find(key) != nullptr) {
          order_type = kind;
          break;
        }
      }
    }
  } else {
    const std::optional<Json> kind_value = first_value(m.kind, captures, body);
    order_type = json_value_text(kind_value ? &*kind_value : nullptr).value_or("");
  }
  if (m.kind_lower) order_type = lower_case(order_type);

  // A quote the order gives but that does not read leaves the notional
  // unknown: falling back to volume times price could make it look smaller
  // than what the exchange will spend.
  std::optional<Json> quote_value = first_value(m.quote, captures, body);
  std::optional<double> quote = number_of(quote_value ? &*quote_value : nullptr);
  bool quote_unreadable = quote_value && !quote;
  if (m.quote_if) {
    const Json* field = json_path_get(body, m.quote_if->field);
    const std::optional<std::string> text = json_value_text(field);
    if (text && *text == m.quote_if->eq) {
      const Json* amount = json_path_get(body, m.quote_if->amount);
      quote = number_of(amount);
      quote_unreadable = amount != nullptr && !quote;
      volume = std::nullopt;
    }
  }

  const bool carries_price = m.priced.empty() ? !matches_any_pattern(order_type, m.unpriced)
                                              : matches_any_pattern(order_type, m.priced);
  std::optional<double> price;
  Json price_json;
  if (carries_price) {
    const std::optional<Json> price_value = first_value(m.price, captures, body);
    price = number_of(price_value ? &*price_value : nullptr);
    price_json = number_value(price);
    // A limit price that is there but does not read as a finite number
    // (NaN, an infinity, hexadecimal, a list) is kept as text, so that the
    // order policy sees a price it cannot check rather than a market order
    // that needs no check.
    if (price_value && !price) price_json = Json(*json_value_text(&*price_value));
  }

  std::optional<double> notional;
  if (quote) {
    notional = quote;
  } else if (!quote_unreadable && volume && price) {
    notional = *volume * *price;
  }
  const std::optional<std::int64_t> cents = notional ? amount_cents_of(*notional) : std::nullopt;

  std::optional<std::string> undo_kind;
  if (profile.cancel) undo_kind = profile.id + "-order";
  return exchange_call(profile, "place_order",
                       {{"pair", Json(std::move(pair))},
                        {"side", Json(std::move(side))},
                        {"order_type", Json(std::move(order_type))},
                        {"volume", number_value(volume)},
                        {"price", std::move(price_json)},
                        {"amount_cents", cents ? Json(*cents) : Json()}},
                       1, std::move(undo_kind));
}

// The orders of a batch as the order map reads each one: the element of the
// list, with the pair taken from the request's top level when the element
// gives none (some exchanges name the pair once for the whole batch). None
// when the list is missing, empty or holds anything but objects: such a
// batch cannot be read order by order.
std::optional<std::vector<Json>> batch_orders(const OrderMap& m, const std::string& where, const Json& body) {
  const Json* list = where.empty() ? &body : json_path_get(body, where);
  if (list == nullptr || !list->is_array() || list->as_array().empty()) return std::nullopt;
  std::vector<Json> orders;
  for (const Json& element : list->as_array()) {
    if (!element.is_object()) return std::nullopt;
    Json order = element;
    for (const std::string& path : m.pair) {
      if (path.starts_with('$') || path.find('.') != std::string::npos || order.find(path) != nullptr) continue;
      if (const Json* top = json_member(body, path)) order.set(path, *top);
    }
    orders.push_back(std::move(order));
  }
  return orders;
}

// The one text of a field that every order shares, or the orders' texts
// joined with ", " in their order, without repeats.
Json shared_text(const std::vector<Json>& inputs, std::string_view field) {
  std::vector<std::string> texts;
  for (const Json& input : inputs) {
    std::string text(json_str_ref(input, field));
    if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(std::move(text));
  }
  std::string out;
  for (const std::string& text : texts) out += (out.empty() ? "" : ", ") + text;
  return Json(std::move(out));
}

// A batch of orders: each order is read as an order of its own. One order
// is that order's call, so a client that sends even a single order through
// the batch endpoint is judged as it would be through the single one. Several
// orders are one call whose input lists every order (the order policy checks
// each) and whose amount is their sum, unknown when any amount is; one undo
// handle cannot cancel several orders, so such a call gets no undo kind.
ClassifiedCall batch_order_call(const Profile& profile, const EndpointMatch& match, std::string_view path,
                                const Json& body) {
  const auto unknown = [&] { return exchange_call(profile, "deny_unknown", {{"path", Json(path)}}, 0, std::nullopt, false); };
  if (has_repeated_key(body)) return unknown();
  OrderMap m = merged_order_map(profile.order, match.endpoint->order);
  // Every order of a batch is judged as an order: a validation flag on one
  // element does not make the batch a check.
  m.validate = std::nullopt;
  const std::optional<std::vector<Json>> orders = batch_orders(m, *match.endpoint->batch, body);
  if (!orders) return unknown();
  std::vector<ClassifiedCall> calls;
  for (const Json& order : *orders) {
    calls.push_back(place_order_call(profile, m, match.captures, path, order));
    if (!calls.back().known) return unknown();
  }
  if (calls.size() == 1) return std::move(calls.front());
  std::vector<Json> inputs;
  std::optional<std::int64_t> total = 0;
  for (const ClassifiedCall& call : calls) {
    inputs.push_back(call.tool_input);
    const std::optional<std::int64_t> cents = json_int64(call.tool_input.find("amount_cents"));
    if (!cents || !total) {
      total = std::nullopt;
      continue;
    }
    constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
    total = *cents > kMost - *total ? kMost : *total + *cents;
  }
  Json pair = shared_text(inputs, "pair");
  Json side = shared_text(inputs, "side");
  Json order_type = shared_text(inputs, "order_type");
  return exchange_call(profile, "place_order",
                       {{"pair", std::move(pair)},
                        {"side", std::move(side)},
                        {"order_type", std::move(order_type)},
                        {"volume", Json()},
                        {"price", Json()},
                        {"amount_cents", total ? Json(*total) : Json()},
                        {"orders", Json(std::move(inputs))}},
                       1);
}

bool is_public_read(std::string_view method, std::string_view path) {
  if (method != "GET") return false;
  const std::string lower = ascii_lower(path.substr(0, path.find('?')));
  return std::any_of(std::begin(kPublicMarkers), std::end(kPublicMarkers),
                     [&](std::string_view marker) { return lower.find(marker) != std::string::npos; });
}

}  // namespace

std::string squash_text(std::string_view text) {
  const std::string decoded = percent_decode_pass(percent_decode_pass(text));
  std::string out;
  out.reserve(decoded.size());
  for (const char c : decoded) {
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> body_keys(const Json& body) {
  std::vector<std::string> keys;
  collect_keys(body, 0, keys);
  return keys;
}

// Whether any key of the body holds a money-move word; for the
// "jsonrpc_body" family the body's top-level envelope keys are left out.
bool body_moves_money(const Profile& profile, const Json& body) {
  std::vector<std::string> keys;
  if (profile.sign.family == "jsonrpc_body" && body.is_object()) {
    for (const auto& [key, member] : body.as_object()) {
      const bool envelope = std::find(std::begin(kJsonRpcEnvelopeKeys), std::end(kJsonRpcEnvelopeKeys), key) !=
                            std::end(kJsonRpcEnvelopeKeys);
      if (envelope) continue;
      keys.push_back(key);
      collect_keys(member, 1, keys);
    }
  } else {
    keys = body_keys(body);
  }
  return std::any_of(keys.begin(), keys.end(), [](const std::string& key) { return holds_money_move_word(squash_text(key)); });
}

namespace {

// A read the profile names outright: a row of a reading class written for
// exactly one call and one method, with no "*" that would take in whatever
// follows (a "{name}" segment stands for one segment of one call). Such a
// row was written from the exchange's own table for a call whose path holds
// a money-move word but that moves nothing (a list of past withdrawals, the
// account's own deposit address), so the words of the row's own text do not
// make the call a withdrawal. A row that covers many calls vouches for none
// of their words, whatever the method: some exchanges confirm a withdrawal
// with a GET. The segments the row's braces take in come from the caller
// and still count, and so do the keys of the body: no row vouches for what
// the agent sends with it.
bool names_a_read(const Endpoint& endpoint) {
  return (endpoint.class_ == "market_data" || endpoint.class_ == "read_account") && endpoint.m != "*" &&
         endpoint.p.find('*') == std::string::npos;
}

bool read_moves_money(const Profile& profile, const EndpointMatch& match, const Json& body) {
  const bool captured = std::any_of(match.captures.begin(), match.captures.end(), [](const auto& capture) {
    return holds_money_move_word(squash_text(capture.second));
  });
  if (captured) return true;
  const std::vector<std::string>& taken = match.endpoint->keys;
  if (taken.empty() || !body.is_object()) return body_moves_money(profile, body);
  // The keys the row takes are left out; every other key still counts.
  Json rest = Json::object();
  for (const auto& [key, member] : body.as_object()) {
    if (std::find(taken.begin(), taken.end(), key) == taken.end()) rest.as_object().emplace_back(key, member);
  }
  return body_moves_money(profile, rest);
}

}  // namespace

bool looks_like_money_move(const Profile& profile, std::string_view path, const Json& body) {
  return holds_money_move_word(squash_text(path_for_matching(path))) || body_moves_money(profile, body);
}

OrderMap merged_order_map(const OrderMap& profile_order, const std::optional<OrderMap>& endpoint_order) {
  OrderMap m = profile_order;
  if (!endpoint_order) return m;
  const OrderMap& e = *endpoint_order;
  auto list = [](std::vector<std::string>& into, const std::vector<std::string>& from) {
    if (!from.empty()) into = from;
  };
  auto field = [](auto& into, const auto& from) {
    if (from) into = from;
  };
  list(m.pair, e.pair);
  list(m.side, e.side);
  list(m.kind, e.kind);
  list(m.volume, e.volume);
  list(m.price, e.price);
  list(m.quote, e.quote);
  list(m.priced, e.priced);
  list(m.unpriced, e.unpriced);
  list(m.client_id, e.client_id);
  field(m.kind_fixed, e.kind_fixed);
  field(m.side_fixed, e.side_fixed);
  field(m.kind_from, e.kind_from);
  field(m.validate, e.validate);
  field(m.quote_if, e.quote_if);
  m.side_lower = m.side_lower || e.side_lower;
  m.kind_lower = m.kind_lower || e.kind_lower;
  m.signed_volume = m.signed_volume || e.signed_volume;
  return m;
}

std::optional<Json> first_value(const std::vector<std::string>& paths,
                                const std::map<std::string, std::string>& captures, const Json& body) {
  for (const std::string& path : paths) {
    if (path.starts_with('$')) {
      const auto capture = captures.find(path.substr(1));
      if (capture != captures.end()) return Json(capture->second);
      continue;
    }
    if (const Json* value = json_path_get(body, path)) return *value;
  }
  return std::nullopt;
}

bool matches_any_pattern(std::string_view order_type, const std::vector<std::string>& patterns) {
  const std::string type = lower_case(order_type);
  for (const std::string& raw : patterns) {
    const std::string pattern = lower_case(raw);
    const std::string_view p = pattern;
    const bool starts = p.starts_with('*');
    const bool ends = p.ends_with('*');
    bool hit = false;
    if (starts && ends && p.size() >= 2) {
      hit = type.find(p.substr(1, p.size() - 2)) != std::string::npos;
    } else if (starts) {
      hit = std::string_view(type).ends_with(p.substr(1));
    } else if (ends) {
      hit = std::string_view(type).starts_with(p.substr(0, p.size() - 1));
    } else {
      hit = type == p;
    }
    if (hit) return true;
  }
  return false;
}

ClassifiedCall withdraw_call(const Profile& profile, std::string_view path, const Json& body) {
  std::vector<std::pair<std::string, Json>> input{{"path", Json(path)}};
  for (std::string_view key : {"amount", "amt", "asset", "coin", "currency", "ccy", "address"}) {
    if (const Json* value = json_member(body, key)) input.emplace_back(std::string(key), *value);
  }
  return exchange_call(profile, "withdraw_funds", std::move(input), 2);
}

std::optional<std::int64_t> amount_cents_of(double notional) {
  if (!std::isfinite(notional) || notional < 0) return std::nullopt;
  const double cents = std::round(notional * 100.0);
  if (!(cents < 9223372036854775808.0)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(cents);
}

ClassifiedCall classify_exchange_call(const Profile& profile, std::string_view method, std::string_view path,
                                      const Json& body) {
  const std::optional<EndpointMatch> match = match_endpoint(profile, method, path);
  const bool moves_money = match && names_a_read(*match->endpoint) ? read_moves_money(profile, *match, body)
                                                                   : looks_like_money_move(profile, path, body);
  if (moves_money) return withdraw_call(profile, path, body);
  if (!match) {
    if (is_public_read(method, path)) return exchange_call(profile, "get_market", {}, 0);
    return exchange_call(profile, "deny_unknown", {{"path", Json(path)}}, 0, std::nullopt, false);
  }
  const std::string& cls = match->endpoint->class_;
  if (cls == "market_data") return exchange_call(profile, "get_market", {}, 0);
  if (cls == "read_account") return exchange_call(profile, "get_account", {}, 0);
  if (cls == "cancel_order" || cls == "cancel_all") {
    return exchange_call(profile, "halt_pending", {{"all", Json(cls == "cancel_all")}}, 0);
  }
  if (cls == "place_order") {
    if (match->endpoint->batch) return batch_order_call(profile, *match, path, body);
    return place_order_call(profile, merged_order_map(profile.order, match->endpoint->order), match->captures, path,
                            body);
  }
  return withdraw_call(profile, path, body);
}

std::optional<std::string> order_client_ids(const Profile& profile, std::string_view method, std::string_view path,
                                            const Json& body) {
  const std::optional<EndpointMatch> match = match_endpoint(profile, method, path);
  if (!match || match->endpoint->class_ != "place_order") return std::nullopt;
  const OrderMap m = merged_order_map(profile.order, match->endpoint->order);
  if (m.client_id.empty()) return std::nullopt;
  const auto id_of = [&](const Json& order) -> std::optional<std::string> {
    for (const std::string& where : m.client_id) {
      // Like every path of an order map, "$name" reads the endpoint's
      // capture, never a body key of that name: an endpoint whose call
      // names another order by its client id (a change of that order) sets
      // a capture it does not have, so the call carries no id of its own.
      const std::optional<Json> value = first_value({where}, match->captures, order);
      const std::optional<std::string> text = json_value_text(value ? &*value : nullptr);
      if (text && !text->empty()) return text;
    }
    return std::nullopt;
  };
  if (!match->endpoint->batch) return id_of(body);
  const std::optional<std::vector<Json>> orders = batch_orders(m, *match->endpoint->batch, body);
  if (!orders) return std::nullopt;
  std::string ids;
  for (const Json& order : *orders) {
    const std::optional<std::string> id = id_of(order);
    if (!id) return std::nullopt;
    ids += (ids.empty() ? "" : "\n") + *id;
  }
  return ids;
}

}  // namespace korva
