// The ten storage commands through the real dispatcher, on a temporary data
// folder with the in-memory key store and a fake window.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/call_command.hpp"
#include "wiring/dispatcher.hpp"
#include "platform/fake/window.hpp"
#include "providers/memory_key_store.hpp"
#include "services/services.hpp"
#include "state/app_state.hpp"
#include "testing/temp_folder.hpp"

namespace talvio::desktop::test {

using TempDir = talvio::testing::TempFolder;

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class StoreCommands : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path data = dir.path() / "data";
  std::shared_ptr<MemoryKeyStore> keys = std::make_shared<MemoryKeyStore>();
  std::shared_ptr<platform::fake::FakeWindow> window = std::make_shared<platform::fake::FakeWindow>();
  Runtime runtime{2, 2};
  AppHandle app{runtime, platform::Facilities{.window = window}};
  std::shared_ptr<AppState> state =
      std::make_shared<AppState>(dir.path() / "config" / "settings.json", std::nullopt, Settings{});
  std::shared_ptr<Services> services;

  void SetUp() override {
    app.manage(state);
    restart();
  }

  // A new Services over the same folder and credential store: what the
  // next start of the program sees (no cached data keys).
  void restart() {
    auto built = Services::create(data, keys, provider_urls_on("http://127.0.0.1:9"));
    ASSERT_TRUE(built.ok());
    services = built.value();
    app.manage(services);
  }

  Answer call(std::string_view name, std::string_view args = "{}") { return test_support::call_command(app, name, args); }
  std::string ok(std::string_view name, std::string_view args = "{}") { return test_support::ok_text(app, name, args); }
  nlohmann::json error(std::string_view name, std::string_view args = "{}") {
    return test_support::error_object(app, name, args);
  }
  std::string plain(std::string_view name, std::string_view args) { return test_support::plain_text(app, name, args); }

  void change_settings(void (*edit)(Settings&)) {
    auto changed = state->change([&](const Settings& s) {
      Settings next = s;
      edit(next);
      return next;
    });
    ASSERT_TRUE(changed.ok());
  }
};

}  // namespace talvio::desktop::test
