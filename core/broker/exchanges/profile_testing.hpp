#pragma once
// Endpoints of exchange profiles written out as one line of text each, so
// that tests compare them with the rows they were transcribed from.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/broker/exchanges/profile.hpp"

namespace korva::profile_testing {

inline std::string list_text(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

// Every field of an order map that is not at its default, in declaration
// order, so two maps read the same exactly when they are equal.
inline std::string order_text(const OrderMap& o) {
  std::vector<std::string> parts;
  auto list = [&parts](std::string_view name, const std::vector<std::string>& items) {
    if (!items.empty()) parts.push_back(std::string(name) + "=" + list_text(items));
  };
  auto text = [&parts](std::string_view name, const std::optional<std::string>& value) {
    if (value) parts.push_back(std::string(name) + "=" + *value);
  };
  auto flag = [&parts](std::string_view name, bool value) {
    if (value) parts.push_back(std::string(name));
  };
  list("pair", o.pair);
  list("side", o.side);
  list("kind", o.kind);
  text("kind_fixed", o.kind_fixed);
  text("side_fixed", o.side_fixed);
  if (o.kind_from) {
    std::string has;
    for (const auto& [key, kind] : o.kind_from->has) has += (has.empty() ? "" : ",") + key + ":" + kind;
    parts.push_back("kind_from=" + o.kind_from->object + "{" + has + "}else:" + o.kind_from->otherwise);
  }
  list("volume", o.volume);
  list("price", o.price);
  list("quote", o.quote);
  flag("side_lower", o.side_lower);
  flag("kind_lower", o.kind_lower);
  flag("signed_volume", o.signed_volume);
  list("priced", o.priced);
  list("unpriced", o.unpriced);
  text("validate", o.validate);
  if (o.quote_if) {
    parts.push_back("quote_if=" + o.quote_if->field + "==" + o.quote_if->eq + "?" + o.quote_if->amount);
  }
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : " ") + part;
  return out;
}

inline std::string endpoint_text(const Endpoint& e) {
  std::string out = e.m + " " + e.p + " " + e.class_;
  if (e.public_) out += " public";
  if (e.batch) out += " batch=" + *e.batch;
  if (e.order) out += " {" + order_text(*e.order) + "}";
  return out;
}

}  // namespace korva::profile_testing
