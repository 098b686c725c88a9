#include "korvad/routes/reload.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "core/engine/engine.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

class NoCancel : public CancelProvider {
 public:
  std::expected<void, std::string> cancel(std::string_view) override { return {}; }
  CancelConfirmation confirm_cancelled(std::string_view) override { return CancelConfirmation::Unknown; }
  void prepare() override {}
};

// The stop button must be able to cancel after a reload as before it: the
// engine a reload opens gets the providers the service holds.
TEST(ReloadRoute, TheNewEngineGetsTheServicesCancelProviders) {
  korva::testing::TempDir dir;
  korva::testing::build_data_folder(dir.path());
  ServiceContext context;
  context.data_dir = dir.path();
  auto provider = std::make_shared<NoCancel>();
  context.cancel_providers["stripe"] = provider;

  const ApiReply reply = reload_route(context);
  EXPECT_EQ(json_compact(reply.body), R"({"ok":true})");
  ASSERT_TRUE(context.engine);
  ASSERT_EQ(context.engine->effects.cancel_providers.size(), 1u);
  EXPECT_EQ(context.engine->effects.cancel_providers.at("stripe"), provider);
}

}  // namespace
}  // namespace korva
