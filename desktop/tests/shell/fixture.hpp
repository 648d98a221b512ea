// A shell around fakes: every facility is a fake, AppState comes from a
// settings file in a temporary folder, and commands go through the real
// dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>

#include "support/call_command.hpp"
#include "app/app.hpp"
#include "wiring/dispatcher.hpp"
#include "platform/fake/autostart.hpp"
#include "platform/fake/clipboard.hpp"
#include "platform/fake/events.hpp"
#include "platform/fake/file_dialog.hpp"
#include "platform/fake/global_shortcut.hpp"
#include "platform/fake/opener.hpp"
#include "platform/fake/process.hpp"
#include "platform/fake/tray.hpp"
#include "platform/fake/window.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace shell_test {

namespace fs = std::filesystem;
using namespace talvio;
using namespace talvio::desktop;
using namespace talvio::platform::fake;

// Builds an app whose facilities are fakes that the test holds too, so a test can set a failure
// before a command and read the effects after it. Each fixture object works in its own randomly
// named folder, which keeps test processes running side by side apart, and removes it at the end.
// AppState exists only once load_state has read the settings file and published it; call then
// reaches the dispatcher with the same app.
inline fs::path fresh_folder() {
  std::random_device random;
  fs::path dir = fs::temp_directory_path() / ("talvio-shell-" + std::to_string(random()) + std::to_string(random()));
  fs::create_directories(dir);
  return dir;
}

// Creates the parent first, because a file stream does not create folders. The temporary stream
// closes at the end of its statement, so the text can be read back on return.
inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The order of the members matters, as they are initialized from top to bottom: settings_path uses
// dir, and app calls facilities(), which copies the fakes' pointers. A new fake belongs above app.
class ShellTest : public ::testing::Test {
 protected:
  fs::path dir = fresh_folder();
  fs::path settings_path = dir / "config" / "settings.json";
  std::shared_ptr<FakeEventSink> events = std::make_shared<FakeEventSink>();
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>();
  std::shared_ptr<FakeGlobalShortcut> hotkeys = std::make_shared<FakeGlobalShortcut>();
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::shared_ptr<FakeAutostart> autostart = std::make_shared<FakeAutostart>();
  std::shared_ptr<FakeProcess> process = std::make_shared<FakeProcess>();
  Runtime runtime{1, 2};
  AppHandle app{runtime, facilities()};

  ~ShellTest() override {
    std::error_code ignored;
    // A folder whose owner permissions a test took away could not be emptied, so they are added
    // back first. The error_code forms keep a failed cleanup from throwing out of the destructor.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir, ignored);
  }

  // Copies shared pointers, so a second AppHandle made from another call drives the same fakes.
  talvio::platform::Facilities facilities() {
    talvio::platform::Facilities f;
    f.events = events;
    f.window = window;
    f.tray = tray;
    f.shortcut = hotkeys;
    f.opener = opener;
    f.clipboard = clipboard;
    f.autostart = autostart;
    f.process = process;
    return f;
  }

  // Publishes AppState from the settings file (written first when given).
  std::shared_ptr<AppState> load_state(const std::string& file_text = "") {
    // Empty text means "leave the file as it is", so a test can write the file beforehand or start
    // without one.
    if (!file_text.empty()) write_text(settings_path, file_text);
    fs::create_directories(settings_path.parent_path());
    auto state = load_settings_store(settings_path);
    EXPECT_TRUE(state.ok()) << (state.ok() ? "" : state.error().message());
    app.manage(*state);
    return *state;
  }

  Answer call(std::string_view name, std::string_view args = "{}") {
    return talvio::desktop::test_support::call_command(app, name, args);
  }
};

inline talvio::platform::Hotkey hotkey(bool ctrl, bool alt, bool shift, bool super, std::string code) {
  return {{ctrl, alt, shift, super}, std::move(code)};
}

}  // namespace shell_test
