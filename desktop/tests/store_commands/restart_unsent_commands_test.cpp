/*
 * Checks the commands that leave and remove the restart mark and those that list and delete kept
 * recordings. The mark is a small text file in the data folder, with a word for the window's state
 * first and the version last; take_restart_mark reads it back. A mark that cannot be written or
 * removed is logged and still answers null, while a failed recordings command answers an error
 * object.
 */
#include "store_commands_fixture.hpp"

#include "store/restart_mark.hpp"
#include "util/clock.hpp"

namespace talvio::desktop::test {
namespace {

namespace fs = std::filesystem;

TEST_F(StoreCommands, MarkRestartRecordsWhetherTheWindowIsShown) {
  struct Case {
    bool has_window, visible, focused;
    const char* word;
  };
  // Shown needs a window that is both visible and focused. The order matters: each case writes
  // over the mark before it, and the check after the loop reads the hidden one left by the last.
  const Case cases[] = {
      {true, true, true, "shown"},
      {true, true, false, "hidden"},   // another application is active
      {true, false, false, "hidden"},  // in the tray
      {false, false, false, "hidden"},
  };
  for (const auto& c : cases) {
    window->is_visible = c.visible;
    window->is_focused = c.focused;
    // The fixture's app has a window throughout, so each case needs a handle of its own; it shares
    // the services and thus the data folder.
    AppHandle handle(runtime, platform::Facilities{.window = c.has_window ? window : nullptr});
    handle.manage(state);
    handle.manage(services);
    std::promise<Answer> promise;
    ASSERT_TRUE(dispatch_command(handle, "window_mark_restart", R"({"version":"1.2.3"})",
                                 [&](Answer a) { promise.set_value(std::move(a)); }));
    EXPECT_EQ(promise.get_future().get().body, "null");
    std::string mark = slurp(data / "restart-mark");
    auto words = std::string(c.word) + " ";
    EXPECT_EQ(mark.rfind(words, 0), 0u) << mark;
    EXPECT_EQ(mark.substr(mark.size() - 6), " 1.2.3");
  }
  // The next start honours the fresh mark of the running version.
  EXPECT_EQ(take_restart_mark(services->restart_mark, unix_time_now(), "1.2.3"), RestartMark::Hidden);
}

TEST_F(StoreCommands, UnmarkAndFailuresAnswerNull) {
  EXPECT_EQ(ok("window_unmark_restart"), "null");
  ok("window_mark_restart", R"({"version":"2.0.0"})");
  EXPECT_TRUE(fs::exists(data / "restart-mark"));
  EXPECT_EQ(ok("window_unmark_restart"), "null");
  EXPECT_FALSE(fs::exists(data / "restart-mark"));

  // A data folder that cannot be written: logged, still null.
  fs::create_directories(data / "restart-mark" / "in-the-way");
  ::testing::internal::CaptureStderr();
  // A folder with something in it stands at the mark's path, so the mark can be neither written
  // nor removed.
  EXPECT_EQ(ok("window_mark_restart", R"({"version":"2.0.0"})"), "null");
  EXPECT_EQ(ok("window_unmark_restart"), "null");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("talvio: could not mark the window for the restart: "), std::string::npos) << log;
  EXPECT_NE(log.find("talvio: could not remove the restart mark: "), std::string::npos) << log;

  EXPECT_NE(plain("window_mark_restart", "{}").find("missing required key version"), std::string::npos);
  EXPECT_NE(plain("window_mark_restart", R"({"version":1})").find("invalid args `version`"), std::string::npos);
}

TEST_F(StoreCommands, UnsentListAndDelete) {
  EXPECT_EQ(ok("unsent_list"), "[]");
  // Payloads of a WAV header's 44 bytes, the least a kept recording holds.
  ASSERT_TRUE(services->unsent->keep(std::string(44, 'b'), 3.0, 900).ok());
  // The id is made of the time, the length in milliseconds and a counter: 0.2345 s rounds to 235,
  // and the next recording with the same two values gets 1 instead of 0.
  ASSERT_TRUE(services->unsent->keep(std::string(44, 'a'), 0.2345, 800).ok());
  ASSERT_TRUE(services->unsent->keep(std::string(44, 'c'), 0.2345, 800).ok());
  // Sorted by time, not by the order of keeping: the one from 900 was kept first and comes last.
  EXPECT_EQ(ok("unsent_list"),
            R"([{"id":"800-235-0","createdAt":800,"seconds":0.235},)"
            R"({"id":"800-235-1","createdAt":800,"seconds":0.235},)"
            R"({"id":"900-3000-0","createdAt":900,"seconds":3.0}])");

  EXPECT_EQ(ok("unsent_delete", R"({"id":"800-235-0"})"), "null");
  auto again = error("unsent_delete", R"({"id":"800-235-0"})");
  EXPECT_EQ(again["kind"], "unsent");
  EXPECT_EQ(again["code"], "storage");
  EXPECT_EQ(again["message"], "no kept recording has the id 800-235-0");

  std::ofstream(data / "settings", std::ios::binary) << "precious";
  // Seen from the unsent folder this id would lead to the file just written, so it must be refused
  // as unknown and the file left as it was.
  EXPECT_EQ(error("unsent_delete", R"({"id":"../settings"})")["message"],
            "no kept recording has the id ../settings");
  EXPECT_EQ(slurp(data / "settings"), "precious");
  EXPECT_NE(plain("unsent_delete", "{}").find("missing required key id"), std::string::npos);

  // A folder that cannot be listed is an error, not an empty list.
  fs::remove_all(data / "unsent");
  std::ofstream(data / "unsent") << "a file";
  auto e = error("unsent_list");
  EXPECT_EQ(e["kind"], "unsent");
  EXPECT_EQ(e["code"], "storage");
}

}  // namespace
}  // namespace talvio::desktop::test
