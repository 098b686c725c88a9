#pragma once
// The fixed services: the web services the broker reads from their own API
// paths (mail, documents, file storage, advertising, payments), each with
// the id that names it on the wire, in records and in files, the built-in
// base address of its public API, and what the broker does differently for
// it. An exchange is no fixed service: it is known by its profile.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korva {

enum class FixedService : std::uint8_t { Gmail, Drive, Docs, Meta, Stripe };

struct FixedServiceRow {
  FixedService service;
  std::string_view id;
  std::string_view base_address;
  // An agent may hold a stand-in key of the service's own; documents are
  // reached through a person's connection only.
  bool own_standin = false;
  // Calls may move money: a write whose body reads neither as a form nor as
  // JSON is refused, since the decision could not see its amount.
  bool moves_money = false;
  // The service takes its requests' parameters as a form body (the cancel
  // requests are sent so).
  bool form_bodies = false;
};

// In the order of the enum.
inline constexpr std::array<FixedServiceRow, 5> kFixedServices = {{
    {FixedService::Gmail, "gmail", "https://gmail.googleapis.com", true, false, false},
    {FixedService::Drive, "drive", "https://www.googleapis.com", true, false, false},
    {FixedService::Docs, "docs", "https://docs.googleapis.com", false, false, false},
    {FixedService::Meta, "meta", "https://graph.facebook.com", true, true, true},
    {FixedService::Stripe, "stripe", "https://api.stripe.com", true, true, true},
}};

constexpr const FixedServiceRow& fixed_service_row(FixedService service) {
  return kFixedServices[static_cast<std::size_t>(service)];
}

// The service's id: "gmail", "drive", "docs", "meta" or "stripe".
constexpr std::string_view service_name(FixedService service) { return fixed_service_row(service).id; }

// The row of the fixed service with this id (compared byte for byte); none
// for any other text, an exchange's id among them.
const FixedServiceRow* find_fixed_service(std::string_view id);

// Whether the id is that of the service.
constexpr bool is_service(std::string_view id, FixedService service) { return id == service_name(service); }

}  // namespace korva
