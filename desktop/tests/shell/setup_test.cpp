// The set-up step over fakes and the real stores.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "fixture.hpp"
#include "app/app_info.hpp"
#include "wiring/setup.hpp"
#include "providers/memory_key_store.hpp"
#include "services/services.hpp"
#include "store/restart_mark.hpp"
#include "util/clock.hpp"

using namespace shell_test;
using talvio::platform::TrayMenuItem;

namespace {

// Runs setup_app with steps that point into the test folder and keep keys in memory, then reads
// what the start left behind: the published records, the tray menu, the registered shortcut, the
// window and the events. Settings are loaded first, then the services are built, then the tray,
// and the shortcut follows it. Files such as settings or a restart mark must therefore be written
// before setup_app is called. Tests that need another key store or a failing stage replace that
// one step beforehand.
class SetupTest : public ShellTest {
 protected:
  // The folder steps capture the fixture, so the result must not outlive the test. The first
  // argument is the program's path; flags such as --autostart come after it.
  SetupSteps steps(std::vector<std::string> args = {"/usr/bin/talvio"}) {
    SetupSteps s;
    s.config_folder = [this]() -> Result<fs::path, std::string> { return dir / "config"; };
    s.data_folder = [this]() -> Result<fs::path, std::string> { return dir / "data"; };
    s.build_services = [](const fs::path& data) -> Result<std::shared_ptr<Services>, std::string> {
      auto services = Services::create(data, std::make_shared<talvio::MemoryKeyStore>(), talvio::ProviderUrls{});
      // The services fail with a typed error, while a step reports text, so only the message is
      // passed on.
      if (!services.ok()) return err(services.error().message());
      return std::move(services).value();
    };
    // The mark's place comes from the services, so it can be taken only once they are built.
    s.take_restart_mark = [](const Services& services, std::uint64_t now, const std::string& version) {
      return talvio::take_restart_mark(services.restart_mark, now, version);
    };
    s.args = std::move(args);
    return s;
  }

  // Leaves a mark as an earlier process would have, written age seconds ago. The data folder is
  // created here because no start has made it yet.
  void mark(bool hidden, std::uint64_t age = 0, const std::string& version = kAppVersion) {
    fs::create_directories(dir / "data");
    ASSERT_TRUE(talvio::write_restart_mark(dir / "data" / "restart-mark", hidden, talvio::unix_time_now() - age,
                                           version)
                    .ok());
  }
};

// No settings file exists, and the load succeeds without one. A window that is shown sends no
// stop, hence no events.
TEST_F(SetupTest, FirstStartPublishesBothRecordsBuildsAnEnglishTrayRegistersAndShows) {
  ASSERT_TRUE(setup_app(app, steps()).ok());
  ASSERT_TRUE(app.app_state());
  ASSERT_TRUE(app.services());
  EXPECT_EQ(tray->menu(), (std::vector<TrayMenuItem>{{"show", "Show"}, {"quit", "Quit"}}));
  EXPECT_EQ(hotkeys->registered().size(), 1u);
  EXPECT_TRUE(app.app_state()->shortcut_registered());
  EXPECT_TRUE(window->is_visible);
  EXPECT_TRUE(events->emitted().empty());
}

TEST_F(SetupTest, ALoginStartWithAStoredLanguageStaysHiddenAndStopsOnce) {
  write_text(settings_path, R"({"uiLanguage": "de"})");
  ASSERT_TRUE(setup_app(app, steps({"/usr/bin/talvio", "--autostart"})).ok());
  EXPECT_EQ(tray->menu(), (std::vector<TrayMenuItem>{{"show", "Anzeigen"}, {"quit", "Beenden"}}));
  EXPECT_FALSE(window->is_visible);
  // Staying hidden sends exactly one stop, the same event that hiding the window sends.
  EXPECT_EQ(events->names(), std::vector<std::string>{"dictation://stop"});
}

TEST_F(SetupTest, AFreshRestartMarkWinsOverTheLaunchArgumentAndIsRemoved) {
  // The launch has no --autostart and would show the window on its own, so a hidden window can
  // only come from the mark.
  mark(true);
  ASSERT_TRUE(setup_app(app, steps()).ok());
  EXPECT_FALSE(window->is_visible);
  // The mark serves one start; left in place it could also decide the next one.
  EXPECT_FALSE(fs::exists(dir / "data" / "restart-mark"));
}

TEST_F(SetupTest, AShownMarkShowsEvenAtALoginStart) {
  // The reverse case: the argument alone would keep the window hidden.
  mark(false);
  ASSERT_TRUE(setup_app(app, steps({"/usr/bin/talvio", "--autostart"})).ok());
  EXPECT_TRUE(window->is_visible);
}

TEST_F(SetupTest, AStaleOrForeignMarkCountsAsNone) {
  // At 601 seconds the mark is too old, so its hidden flag is ignored and the plain launch shows
  // the window. It is removed all the same.
  mark(true, 601);
  ASSERT_TRUE(setup_app(app, steps()).ok());
  EXPECT_TRUE(window->is_visible);
  EXPECT_FALSE(fs::exists(dir / "data" / "restart-mark"));
}

TEST_F(SetupTest, AnUnregistrableShortcutDoesNotStopTheStart) {
  // Ctrl+D is the default shortcut, so marking it as taken makes the registration fail.
  hotkeys->taken.push_back(hotkey(true, false, false, false, "KeyD"));
  ::testing::internal::CaptureStderr();
  auto done = setup_app(app, steps());
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done.ok());
  EXPECT_FALSE(app.app_state()->shortcut_registered());
  EXPECT_TRUE(window->is_visible);
}

// A start fetches the data keys, so that a keyring that locks after it
// costs nothing typed or recorded later: a later start reads them and
// writes nothing; a first start makes them, reporting nothing missing.
TEST_F(SetupTest, AStartFetchesTheDataKeysAndAFirstStartMakesThem) {
  for (const bool keys_stored : {false, true}) {
    SCOPED_TRACE(keys_stored ? "a later start" : "a first start");
    // Each round has its own runtime and app because its pools are joined below; the data folder
    // and the fakes are shared by both rounds.
    Runtime own_runtime{1, 2};
    AppHandle start{own_runtime, facilities()};
    auto keys = std::make_shared<talvio::MemoryKeyStore>();
    if (keys_stored) {
      // Different bytes for the two keys, so a mix-up would show in the comparison at the end. put
      // is not counted by set_calls, which is why 0 can be expected for a later start.
      keys->put(KeyEntry::unsent_key(), std::string(32, 'u'));
      keys->put(KeyEntry::history_key(), std::string(32, 'h'));
    }
    auto s = steps();
    // The store is captured as a shared pointer, so the test can look into it after the start.
    s.build_services = [keys](const fs::path& data) -> Result<std::shared_ptr<Services>, std::string> {
      auto services = Services::create(data, keys, talvio::ProviderUrls{});
      if (!services.ok()) return err(services.error().message());
      return std::move(services).value();
    };
    ::testing::internal::CaptureStderr();
    const auto done = setup_app(start, s);
    // Whatever the start handed to the blocking side has run (the fetch of
    // the keys runs on the credential store's own threads).
    own_runtime.blocking_pool().join();
    own_runtime.credential_pool().join();
    // Read only after both pools have finished, or a late message would be missed.
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done.ok()) << done.error();
    // A first start stores one value for each of the two keys; a later one must not overwrite
    // them.
    EXPECT_EQ(keys->set_calls(), keys_stored ? 0 : 2);
    EXPECT_EQ(logged.find("data key"), std::string::npos) << logged;
    EXPECT_TRUE(start.services()->unsent_key.cached());
    EXPECT_TRUE(start.services()->history_key.cached());
    if (keys_stored) {
      EXPECT_EQ(keys->peek(KeyEntry::unsent_key()), std::string(32, 'u'));
      EXPECT_EQ(keys->peek(KeyEntry::history_key()), std::string(32, 'h'));
    }
  }
}

// A credential store that does not answer until the test lets it.
class FrozenKeyStore final : public talvio::KeyStore {
 public:
  // The predicate makes a call after thaw() return at once. The lock is released before the inner
  // store is asked, so the mutex guards only the flag.
  talvio::Result<std::optional<std::string>, talvio::KeyError> get(KeyEntry entry) override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return thawed_; });
    lock.unlock();
    return inner_.get(entry);
  }
  // Only get waits; the other operations pass straight through.
  talvio::Status<talvio::KeyError> set(KeyEntry entry, std::string_view bytes) override { return inner_.set(entry, bytes); }
  talvio::Status<talvio::KeyError> remove(KeyEntry entry) override { return inner_.remove(entry); }
  talvio::Result<bool, talvio::KeyError> exists(KeyEntry entry) override { return inner_.exists(entry); }
  // The flag changes under the mutex, so a waiter cannot miss the wake-up between its check and
  // its sleep. There is no way back to frozen.
  void thaw() {
    std::lock_guard lock(mutex_);
    thawed_ = true;
    changed_.notify_all();
  }

 private:
  talvio::MemoryKeyStore inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool thawed_ = false;
};

// The fetch runs beside the start: a frozen keyring holds it, not the
// start, which shows the window while the fetch still waits.
TEST_F(SetupTest, AFrozenKeyringDoesNotHoldTheStart) {
  Runtime own_runtime{1, 2};
  AppHandle start{own_runtime, facilities()};
  auto keys = std::make_shared<FrozenKeyStore>();
  auto s = steps();
  s.build_services = [keys](const fs::path& data) -> Result<std::shared_ptr<Services>, std::string> {
    auto services = Services::create(data, keys, talvio::ProviderUrls{});
    if (!services.ok()) return err(services.error().message());
    return std::move(services).value();
  };
  ASSERT_TRUE(setup_app(start, s).ok());
  EXPECT_TRUE(window->is_visible);
  // Still not cached although the start has returned, which shows that the fetch is waiting
  // elsewhere.
  EXPECT_FALSE(start.services()->unsent_key.cached());
  // Must come before the join: the pool's thread sits in get until then, and the join would wait
  // for it forever.
  keys->thaw();
  own_runtime.credential_pool().join();
  EXPECT_TRUE(start.services()->unsent_key.cached());
}

// The blocks share one app and run in order of the stages. The first expects no AppState, so it
// has to precede the block that publishes one.
TEST_F(SetupTest, FailuresStopTheStartWithTheirCauseAndNeverShowTheWindow) {
  {
    auto s = steps();
    s.config_folder = []() -> Result<fs::path, std::string> { return err(std::string("no home folder")); };
    auto done = setup_app(app, s);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "no home folder");
    EXPECT_FALSE(app.app_state());
  }
  {
    // Reading a folder as a file fails whatever rights the user has, unlike a file with its
    // permissions removed.
    fs::create_directories(settings_path);  // a folder where the file should be
    auto done = setup_app(app, steps());
    ASSERT_FALSE(done.ok());
    // Only the beginning is compared, because the text after the colon is the cause of the failure
    // and is not fixed here.
    EXPECT_EQ(done.error().rfind("could not read or write the settings file " + settings_path.string() + ": ", 0), 0u)
        << done.error();
    EXPECT_EQ(setup_failure_line(done.error()).rfind("Failed to setup app: error encountered during setup hook: ", 0),
              0u);
    // Cleared so that the next block gets past the settings and fails at the services.
    fs::remove_all(settings_path);
  }
  {
    auto s = steps();
    s.build_services = [](const fs::path&) -> Result<std::shared_ptr<Services>, std::string> {
      return err(std::string("no client"));
    };
    auto done = setup_app(app, s);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "no client");
    EXPECT_TRUE(app.app_state());  // stays published
  }
  {
    tray->fail_create = true;
    auto done = setup_app(app, steps());
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "no notification area");
    // The tray comes before the shortcut, so a failed tray leaves nothing registered.
    EXPECT_TRUE(hotkeys->registered().empty());
  }
  EXPECT_FALSE(window->is_visible);
  // Stronger than being hidden: none of the four failed starts made a recorded call on the window.
  EXPECT_TRUE(window->calls.empty());
}

}  // namespace
