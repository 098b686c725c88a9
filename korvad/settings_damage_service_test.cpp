// Service tests of damaged settings files: each file the service reads at
// start, damaged each way a bad day damages it, must be named on standard
// error, in korvad.log and in /health with its reason, be left exactly as it
// was found, and leave its subsystem in the safe default. A huge file is
// named, not read: /health still answers at once.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/foundation/codec.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::DataFolderSpec;
using korva::testing::read_file;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;
using korva::testing::write_file;

const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;

// What each file holds when it is whole.
struct SettingsCase {
  std::string file;
  std::string whole;
  std::size_t limit;
};

const std::vector<SettingsCase>& settings_cases() {
  static const std::vector<SettingsCase> cases = {
      {"relay.json", R"({"state":"paired","device":"x"})", 1024 * 1024},
      {"team.json",
       R"({"hub":"https://hub.invalid","owner_pub":"aa","space":"s","id":"i","name":"n","sign_seed":")" +
           std::string(64, '1') + R"(","dh_seed":")" + std::string(64, '2') + R"("})",
       64 * 1024},
      {"vault.json", R"({"stripe-main": "AQID"})", 4 * 1024 * 1024},
      {"crypto.json", R"({"pairs":["BTC-USD"],"max_order_cents":100,"band_percent":1.5,"daily_loss_cap_cents":100,"demo":[]})",
       64 * 1024},
      {"roots.json", R"(["/home/ann/proj"])", 1024 * 1024},
      {"effects.json", "[]", 16 * 1024 * 1024},
  };
  return cases;
}

struct Damage {
  std::string name;
  // Damages the file in the folder; false when the damage cannot be made
  // here (an unreadable file while running as root).
  std::function<bool(const std::filesystem::path&, const SettingsCase&)> apply;
  std::string reason;  // "" for the "does not read" reason of the file
};

std::vector<Damage> damages() {
  return {
      {"truncated",
       [](const std::filesystem::path& p, const SettingsCase& c) {
         write_file(p, c.whole.substr(0, c.whole.size() / 2));
         return true;
       },
       ""},
      {"zeroed",
       [](const std::filesystem::path& p, const SettingsCase& c) {
         write_file(p, std::string(c.whole.size(), '\0'));
         return true;
       },
       ""},
      {"garbage",
       [](const std::filesystem::path& p, const SettingsCase&) {
         write_file(p, "\x7f" "ELF garbage \x01\x02");
         return true;
       },
       ""},
      {"empty",
       [](const std::filesystem::path& p, const SettingsCase&) {
         write_file(p, "");
         return true;
       },
       "it is empty"},
      {"unreadable",
       [](const std::filesystem::path& p, const SettingsCase& c) {
         if (::geteuid() == 0) return false;
         write_file(p, c.whole);
         std::filesystem::permissions(p, std::filesystem::perms::none);
         return true;
       },
       "it cannot be read: Permission denied"},
      {"huge",
       [](const std::filesystem::path& p, const SettingsCase& c) {
         // Valid JSON past the limit: white space, then the whole text.
         write_file(p, std::string(c.limit + 1, ' ') + c.whole);
         return true;
       },
       "limit"},
      {"link",
       [](const std::filesystem::path& p, const SettingsCase& c) {
         const std::filesystem::path target = p.parent_path() / ("elsewhere-" + p.filename().string());
         write_file(target, c.whole);
         std::filesystem::create_symlink(target, p);
         return true;
       },
       "it is a symbolic link"},
  };
}

std::string expected_reason(const Damage& damage, const SettingsCase& c) {
  if (damage.reason.empty()) return "it does not read as " + c.file;
  if (damage.reason == "limit") return "it is larger than " + std::to_string(c.limit) + " bytes";
  return damage.reason;
}

// The bytes of the file as found, or where they were set aside whole (the
// effects list is moved aside by its own loading when it does not read).
std::string kept_bytes(const std::filesystem::path& home, const std::string& file) {
  const std::filesystem::path path = home / file;
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) return "link to " + std::filesystem::read_symlink(path).string();
  if (std::filesystem::exists(path)) {
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return sha256_hex(read_file(path));
  }
  for (const auto& entry : std::filesystem::directory_iterator(home)) {
    if (entry.path().filename().string().starts_with(file + ".corrupt-")) return sha256_hex(read_file(entry.path()));
    // What could not be read at all (a link, a file past its limit) is
    // moved aside as it was.
    if (entry.path().filename().string().starts_with(file + ".damaged-")) {
      if (std::filesystem::is_symlink(entry.path(), ec)) {
        return "link to " + std::filesystem::read_symlink(entry.path()).string();
      }
      return sha256_hex(read_file(entry.path()));
    }
  }
  return "gone";
}

TEST(SettingsDamageTest, EachDamagedSettingsFileIsNamedKeptAndFallsBackSafely) {
  for (const SettingsCase& c : settings_cases()) {
    for (const Damage& damage : damages()) {
      SCOPED_TRACE(c.file + " " + damage.name);
      TempDir home;
      DataFolderSpec spec;
      build_data_folder(home.path(), spec);
      if (!damage.apply(home / c.file, c)) continue;
      std::error_code ec;
      const bool link = std::filesystem::is_symlink(home / c.file, ec);
      const std::string before = link ? "link to " + std::filesystem::read_symlink(home / c.file).string()
                                      : (::geteuid() != 0 && damage.name == "unreadable" ? "" : sha256_hex(read_file(home / c.file)));

      ServiceProcess service(kKorvad, home.path(), {"run"}, {{"KORVA_BROKER_PORT", "0"}});
      ASSERT_TRUE(service.wait_ready()) << service.err_text();
      const testing::HttpReply reply = service.get("/health", service.owner_token());
      ASSERT_EQ(reply.status, 200);
      const Json health = parse_json(reply.body).value();
      const Json* list = health.find("damage");
      ASSERT_TRUE(list != nullptr && list->is_array()) << reply.body;
      const std::string reason = expected_reason(damage, c);
      bool named = false;
      for (const Json& item : list->as_array()) {
        if (json_str_ref(item, "file") == c.file) {
          EXPECT_EQ(json_str_ref(item, "fault"), reason);
          named = true;
        }
      }
      EXPECT_TRUE(named) << reply.body;
      const std::string line = "korvad: damaged: " + c.file + ": " + reason + "; " + c.file + " is kept as it is";
      EXPECT_NE(read_file(home / "korvad.log").find(line), std::string::npos) << read_file(home / "korvad.log");
      EXPECT_NE(service.err_text().find(line), std::string::npos) << service.err_text();

      // The safe default of each.
      if (c.file == "relay.json") {
        const Json phone = parse_json(service.get("/v1/phone/status", service.owner_token()).body).value();
        EXPECT_EQ(json_str_ref(phone, "state"), "broken");
        EXPECT_EQ(service.post("/v1/phone/pair", "{}", service.owner_token()).status, 409);
      }
      if (c.file == "vault.json") {
        const Json status = parse_json(service.get("/v1/broker/status", service.owner_token()).body).value();
        EXPECT_EQ(json_str_ref(status, "vault"), "broken") << canonical_json(status);
        EXPECT_EQ(service.post("/v1/broker/standin", R"({"service":"stripe","secret":"sk"})", service.owner_token())
                      .status,
                  503);
      }
      service.kill();
      if (damage.name != "unreadable") EXPECT_EQ(kept_bytes(home.path(), c.file), before);
    }
  }
}

// The user key that sealed the vault is gone (another account, a lost
// configuration folder): the vault is never silently started afresh. The
// broker says it is broken, in /health and korvad.log too, refuses new keys
// in plain words, and only the person's request starts a new vault, keeping
// the old file and naming the services whose keys must be given again.
TEST(SettingsDamageTest, AVaultWhoseKeyIsGoneIsBrokenUntilThePersonStartsANewOne) {
  TempDir home;
  build_data_folder(home.path(), DataFolderSpec{});
  const testing::EnvChanges broker = {{"KORVA_BROKER_PORT", "0"}};
  {
    // Each service process of the fixture has a configuration folder of its
    // own, so the next one finds no user key.
    ServiceProcess first(kKorvad, home.path(), {"run"}, broker);
    ASSERT_TRUE(first.wait_ready()) << first.err_text();
    ASSERT_EQ(first.post("/v1/broker/standin", R"({"service":"stripe","secret":"sk_live_1"})", first.owner_token())
                  .status,
              200);
    first.kill();
  }
  const std::string vault_before = read_file(home / "vault.json");
  ServiceProcess second(kKorvad, home.path(), {"run"}, broker);
  ASSERT_TRUE(second.wait_ready()) << second.err_text();
  const std::string token = second.owner_token();
  const std::string fault = "user key: the key file is missing, and vault.json holds keys sealed under it";

  const Json health = parse_json(second.get("/health", token).body).value();
  ASSERT_NE(health.find("damage"), nullptr) << canonical_json(health);
  EXPECT_EQ(canonical_json(*health.find("damage")),
            canonical_json(Json(Json::Array{Json(Json::Object{{"fault", fault}, {"file", "vault.json"}})})));
  EXPECT_NE(read_file(home / "korvad.log").find("korvad: broker: the key vault is broken: " + fault),
            std::string::npos);
  const Json status = parse_json(second.get("/v1/broker/status", token).body).value();
  EXPECT_EQ(json_str_ref(status, "vault"), "broken");
  EXPECT_EQ(json_str_ref(status, "vault_fault"), fault);
  const testing::HttpReply refused =
      second.post("/v1/broker/standin", R"({"service":"stripe","secret":"sk_live_2"})", token);
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("vault_broken"), std::string::npos) << refused.body;
  EXPECT_EQ(read_file(home / "vault.json"), vault_before);

  const testing::HttpReply fresh = second.post("/v1/broker/vault/new", "", token);
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  const Json started = parse_json(fresh.body).value();
  EXPECT_EQ(canonical_json(*started.find("give_again")), R"(["stripe"])");
  EXPECT_EQ(read_file(home / std::string(json_str_ref(started, "set_aside"))), vault_before);
  EXPECT_EQ(parse_json(second.get("/health", token).body).value().find("damage"), nullptr);
  EXPECT_EQ(second.post("/v1/broker/standin", R"({"service":"stripe","secret":"sk_live_2"})", token).status, 200);
}

}  // namespace
}  // namespace korva
