#include "core/broker/services/fixed_service.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace korva {
namespace {

// The ids are what agents, records and files carry, so each must stay
// exactly as it is, and each row must sit at its enum's place.
TEST(FixedServiceTest, EachServiceKeepsItsIdAndFindsItsOwnRow) {
  const std::pair<FixedService, std::string_view> ids[] = {{FixedService::Gmail, "gmail"},
                                                            {FixedService::Drive, "drive"},
                                                            {FixedService::Docs, "docs"},
                                                            {FixedService::Meta, "meta"},
                                                            {FixedService::Stripe, "stripe"}};
  for (const auto& [service, id] : ids) {
    EXPECT_EQ(service_name(service), id);
    EXPECT_EQ(fixed_service_row(service).service, service);
    const FixedServiceRow* found = find_fixed_service(id);
    ASSERT_NE(found, nullptr) << id;
    EXPECT_EQ(found->service, service);
    EXPECT_TRUE(is_service(id, service));
  }
}

TEST(FixedServiceTest, OtherIdsAreNoFixedService) {
  for (const std::string_view id : {"", "Gmail", "gmail ", "kraken", "mcp", "docs/"}) {
    EXPECT_EQ(find_fixed_service(id), nullptr) << id;
  }
  EXPECT_FALSE(is_service("drive", FixedService::Docs));
}

}  // namespace
}  // namespace korva
