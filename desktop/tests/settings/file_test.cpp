// "settings.json" and AppState with real files: loading (missing, valid,
// damaged and set aside, unreadable), and changes saved before memory is
// replaced.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "settings_test_support.hpp"
#include "state/app_state.hpp"

using namespace talvio;
using namespace talvio::desktop;
using settings_test::read_text;
using settings_test::TempFolder;
using settings_test::write_text;
namespace fs = std::filesystem;

namespace {

// Reports a failed load with its message and returns null, so callers follow it with
// ASSERT_TRUE(state). ASSERT macros cannot be used in here because they need a function returning
// void.
std::shared_ptr<AppState> load_ok(const fs::path& path) {
  auto state = load_settings_store(path);
  if (!state.ok()) ADD_FAILURE() << state.error().message();
  return state.ok() ? state.value() : nullptr;
}

// A first start is no error: nothing is logged, no recovery is reported, and loading does not
// create the file.
TEST(SettingsFile, MissingFileGivesDefaultsSilently) {
  TempFolder dir;
  fs::path path = dir / "settings.json";
  ::testing::internal::CaptureStderr();
  auto state = load_ok(path);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(state);
  EXPECT_EQ(settings_snapshot(*state), Settings{});
  EXPECT_FALSE(state->settings_recovered_from());
  EXPECT_FALSE(state->shortcut_registered());
  EXPECT_FALSE(fs::exists(path));
}

// The text "{}" must survive byte for byte: the defaults that fill the missing keys are not
// written back on load.
TEST(SettingsFile, ValidFileIsLoadedAndNotMoved) {
  TempFolder dir;
  fs::path path = dir / "settings.json";
  write_text(path, "{}");
  auto state = load_ok(path);
  ASSERT_TRUE(state);
  EXPECT_EQ(settings_snapshot(*state), Settings{});
  EXPECT_FALSE(state->settings_recovered_from());
  EXPECT_EQ(read_text(path), "{}");
}

// The names tried are "settings.json.invalid", then the same with "-2", "-3" and so on, and the
// first one not taken is used.
TEST(SettingsFile, DamagedFileIsMovedAsideUnderTheFirstFreeName) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> existing;  // earlier files set aside
    std::string expected;
  };
  // The rows cover broken JSON and also well-formed JSON with a refused value. In the last row the
  // plain name and "-3" are taken, so the file goes to "-2", not to "-4".
  const Case cases[] = {
      {"empty file", "", {}, "settings.json.invalid"},
      {"plain words", "not json at all", {}, "settings.json.invalid"},
      {"refused value", R"({"theme": "Dark"})", {"settings.json.invalid"}, "settings.json.invalid-2"},
      {"two earlier ones", "{", {"settings.json.invalid", "settings.json.invalid-2"}, "settings.json.invalid-3"},
      {"a gap is used", "[1,", {"settings.json.invalid", "settings.json.invalid-3"}, "settings.json.invalid-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    fs::path path = dir / "settings.json";
    write_text(path, c.content);
    // Each earlier file holds its own name as content, so overwriting or swapping one would show
    // in the final loop.
    for (const std::string& name : c.existing) write_text(dir / name, "earlier " + name);

    ::testing::internal::CaptureStderr();
    auto state = load_ok(path);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(state);

    fs::path moved = dir / c.expected;
    // The whole log is compared, so exactly one line is written, and it names the final path.
    EXPECT_EQ(log, "talvio: the settings file was invalid and was moved to " + moved.string() +
                       "; defaults apply\n");
    ASSERT_TRUE(state->settings_recovered_from());
    EXPECT_EQ(*state->settings_recovered_from(), moved);
    EXPECT_EQ(settings_snapshot(*state), Settings{});
    EXPECT_FALSE(fs::exists(path));
    // The damaged text is moved unchanged, so the user's content can still be recovered from it.
    EXPECT_EQ(read_text(moved), c.content);
    for (const std::string& name : c.existing) EXPECT_EQ(read_text(dir / name), "earlier " + name);
  }
}

TEST(SettingsFile, SetAsideNeverReplacesAFolderOrLinkOfThatName) {
  // A folder or a dangling link under the first name is not free either.
  TempFolder dir;
  fs::path path = dir / "settings.json";
  write_text(path, "x");
  fs::create_directory(dir / "settings.json.invalid");
  // The link points to nothing, so a check that follows links would take the name as free. The
  // name itself has to be looked at, which leaves "-3" as the first free one.
  fs::create_symlink(dir / "nowhere", dir / "settings.json.invalid-2");
  ::testing::internal::CaptureStderr();
  auto state = load_ok(path);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(state);
  EXPECT_EQ(*state->settings_recovered_from(), dir / "settings.json.invalid-3");
  EXPECT_TRUE(fs::is_directory(dir / "settings.json.invalid"));
  EXPECT_TRUE(fs::is_symlink(dir / "settings.json.invalid-2"));
}

// What is no settings file at all (too large to be one, or no regular
// file) is set aside unread, and the start goes on with the defaults.
TEST(SettingsFile, AHugeFileOrAFifoIsSetAsideUnread) {
  // Reading either one would be bad in its own way: the huge file would fill memory, and opening a
  // FIFO for reading normally blocks until a writer appears, which would hang this test.
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "fifo" : "64 GB sparse file");
    TempFolder dir;
    fs::path path = dir / "settings.json";
    if (fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      write_text(path, "{}");
      // The cast comes first because 64 << 30 does not fit an int. Growing the file this way
      // writes no data, so on file systems with sparse files it takes almost no space.
      fs::resize_file(path, std::uintmax_t(64) << 30);
    }
    ::testing::internal::CaptureStderr();
    auto state = load_ok(path);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(state);
    EXPECT_EQ(settings_snapshot(*state), Settings{});
    EXPECT_EQ(*state->settings_recovered_from(), dir / "settings.json.invalid");
    // symlink_status looks at the name itself without following a link, so nothing at all may be
    // left there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    // The object itself was moved: the FIFO is still a FIFO, and the large file is not one.
    EXPECT_EQ(fs::is_fifo(dir / "settings.json.invalid"), fifo);
  }
}

// A path that cannot be read differs from damaged content: the load returns an Io error, and
// nothing is set aside or replaced by defaults.
TEST(SettingsFile, UnreadableFileStopsTheStart) {
  TempFolder dir;
  fs::path path = dir / "settings.json";
  fs::create_directory(path);
  // The store is loaded directly, because load_ok would count the expected error as a test
  // failure.
  auto state = load_settings_store(path);
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().kind, SettingsError::Kind::Io);
  EXPECT_EQ(state.error().message().rfind("could not read or write the settings file " + path.string() + ": ", 0),
            0u)
      << state.error().message();
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_FALSE(fs::exists(dir / "settings.json.invalid"));
}

// The model "video" becomes "latest_long" in memory, while the entry under the unknown key "other"
// is kept. The file keeps the old text, since loading alone does not save.
TEST(SettingsFile, LoadingNormalisesModelsInMemoryOnly) {
  TempFolder dir;
  fs::path path = dir / "settings.json";
  const std::string content = R"({"dictation": {"models": {"google": "video", "other": "x"}}})";
  write_text(path, content);
  auto state = load_ok(path);
  ASSERT_TRUE(state);
  TextMap expected = {{"google", "latest_long"}, {"other", "x"}};
  EXPECT_EQ(settings_snapshot(*state).dictation.models, expected);
  EXPECT_EQ(read_text(path), content);
}

TEST(SettingsFile, ChangesAreSavedThenKept) {
  TempFolder dir;
  fs::path path = dir / "settings.json";
  auto state = load_ok(path);
  ASSERT_TRUE(state);

  auto consent = set_consent_setting(*state, true);
  ASSERT_TRUE(consent.ok()) << consent.error().message();
  auto shortcut = store_shortcut_setting(*state, "Alt+Space");
  ASSERT_TRUE(shortcut.ok());

  // The incoming consent and shortcut differ from the ones stored above and must lose against
  // them; the other fields win. The empty "openai" model is filled with "gpt-transcribe".
  Settings incoming;
  incoming.theme = Theme::Light;
  incoming.ui_language = UiLanguage::Es;
  incoming.last_update_check = 99;
  incoming.data_processing_consent = false;
  incoming.dictation.shortcut = "Ctrl+Q";
  incoming.dictation.models["openai"] = "";
  auto replaced = replace_settings(*state, incoming);
  ASSERT_TRUE(replaced.ok());

  Settings expected = incoming;
  expected.data_processing_consent = true;
  expected.dictation.shortcut = "Alt+Space";
  expected.dictation.models["openai"] = "gpt-transcribe";
  EXPECT_EQ(replaced.value(), expected);
  EXPECT_EQ(settings_snapshot(*state), expected);

  std::string file = read_text(path);
  EXPECT_EQ(file, settings_to_file_text(expected).value());
  // The file ends with the closing brace, without a final newline.
  EXPECT_EQ(file.back(), '}');
  // The text starts with a brace and a newline at positions 0 and 1, so the search from 2 finds
  // the end of the second line. This pins the two-space indent and uiLanguage as the first key.
  EXPECT_EQ(file.substr(0, file.find('\n', 2) + 1), "{\n  \"uiLanguage\": \"es\",\n");

  // A second state loaded from the same file must equal the first, so nothing is lost on the way
  // to disk and back.
  auto reloaded = load_ok(path);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(settings_snapshot(*reloaded), expected);

  // Both setters accept an empty value and clear the field, which replace_settings does not do for
  // these two.
  ASSERT_TRUE(set_consent_setting(*state, std::nullopt).ok());
  ASSERT_TRUE(store_shortcut_setting(*state, std::nullopt).ok());
  EXPECT_FALSE(settings_snapshot(*state).data_processing_consent);
  EXPECT_FALSE(settings_snapshot(*state).dictation.shortcut);
}

TEST(SettingsFile, FailedSaveLeavesMemoryAndFileUnchanged) {
  TempFolder dir;
  fs::path folder = dir / "config";
  fs::path path = folder / "settings.json";
  auto state = load_ok(path);
  ASSERT_TRUE(state);
  // The folder "config" does not exist yet, so this first save also has to create it.
  ASSERT_TRUE(set_consent_setting(*state, true).ok());
  const Settings before = settings_snapshot(*state);

  // A folder where the file should be: the new file cannot be moved over
  // it, even for root.
  fs::remove(path);
  fs::create_directory(path);
  Settings incoming;
  incoming.theme = Theme::Dark;
  // All three calls run, in this order, while the list is built and before the loop checks the
  // first result.
  for (auto result : {replace_settings(*state, incoming), set_consent_setting(*state, false),
                      store_shortcut_setting(*state, "Alt+X")}) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, SettingsError::Kind::Io);
    EXPECT_EQ(result.error().path, path.string());
  }
  // One comparison after the three failures is enough, as a change made by any of them would
  // remain visible.
  EXPECT_EQ(settings_snapshot(*state), before);

  // The folder of the file is itself a file: nothing can be created.
  fs::remove_all(folder);
  write_text(folder, "not a folder");
  // The parent path is now a regular file, so the save fails at an earlier point than above, and
  // memory still has to keep the old record.
  EXPECT_FALSE(replace_settings(*state, incoming).ok());
  EXPECT_EQ(settings_snapshot(*state), before);
}

}  // namespace
