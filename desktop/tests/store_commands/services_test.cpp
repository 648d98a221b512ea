/*
 * Builds Services directly, without the dispatcher, and checks what creating them does and does
 * not touch, how the user's folders are chosen, and how data keys and the spare folder behave
 * across starts. A second Services::create over the same folder and key store plays the next
 * start: it has no cached keys but finds the files and stored keys of the first. The counters of
 * the in-memory key store show when the store is really asked and when a cached key or a
 * remembered failure serves instead.
 */
#include "services/services.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "audio/sound_module.hpp"
#include "dictation/dictation.hpp"
#include "providers/shared_key_reads.hpp"
#include "services/user_folders.hpp"
#include "store_commands_fixture.hpp"

namespace talvio::desktop::test {
namespace {

namespace fs = std::filesystem;

// Searches the kernel's list of the files mapped into this process, so a bare file name is enough.
// If the list cannot be read the text is empty and the answer is false.
bool mapped(const std::string& file) {
  std::ifstream maps("/proc/self/maps");
  std::stringstream all;
  all << maps.rdbuf();
  return all.str().find(file) != std::string::npos;
}

TEST(Services, BuildingTouchesNothing) {
  TempDir dir;
  auto keys = std::make_shared<MemoryKeyStore>();
  // Two missing levels, so the check on the upper one shows that not even a parent folder was
  // created.
  fs::path data = dir.path() / "not" / "yet";
  auto built = Services::create(data, keys, provider_urls_on("http://127.0.0.1:9"));
  ASSERT_TRUE(built.ok());
  auto& s = *built.value();
  EXPECT_FALSE(fs::exists(dir.path() / "not"));
  EXPECT_EQ(keys->get_calls(), 0);
  EXPECT_EQ(keys->set_calls(), 0);
  EXPECT_EQ(s.history->path(), data / "history.tlvh");
  EXPECT_EQ(s.draft->path(), data / "draft.tlvd");
  EXPECT_EQ(s.unsent->dir(), data / "unsent");
  EXPECT_EQ(s.restart_mark, data / "restart-mark");
  // The given store, its reads shared by every part of the program.
  auto shared = std::dynamic_pointer_cast<SharedKeyReads>(s.keys);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(s.client.access.client, s.providers.client);  // copies share the one client
  EXPECT_EQ(s.client.waits.size(), 3u);
  EXPECT_EQ(s.recording_generation.load(), 0u);
  EXPECT_EQ(s.recording.value, nullptr);
  EXPECT_EQ(s.live.value, nullptr);
  ASSERT_NE(s.dictation, nullptr);
  EXPECT_EQ(s.dictation->unsent(), s.unsent);  // one kept-recordings store
  EXPECT_EQ(s.dictation->keys(), s.keys);
  EXPECT_EQ(s.ui_language(), UiLanguage::En);
  s.set_ui_language(UiLanguage::De);
  EXPECT_EQ(s.ui_language(), UiLanguage::De);
  // Nor does it load the sound module (the set-up step builds the services
  // on the main thread while the page loads): the first reading does.
  ASSERT_NE(s.speech, nullptr);
  // This looks at the whole process: a test that ran earlier in it and loaded the module would
  // make the check fail.
  EXPECT_FALSE(mapped(kSoundModuleFile));

  // The first write creates the folder.
  ASSERT_TRUE(s.draft->save({"d", ""}).ok());
  EXPECT_TRUE(fs::exists(data / "draft.tlvd"));
}

TEST(UserFolders, FromEnvironmentValues) {
  struct Case {
    const char *home, *config, *data;
    const char *want_config, *want_data;
  };
  // An absolute XDG value wins over the home folder and an empty one counts as unset. With both
  // values absolute the home folder may be empty, as in the last case.
  const Case cases[] = {
      {"/home/u", "", "", "/home/u/.config/app.talvio.desktop", "/home/u/.local/share/app.talvio.desktop"},
      {"/home/u", "/x/conf", "/y/data", "/x/conf/app.talvio.desktop", "/y/data/app.talvio.desktop"},
      // Relative XDG values are ignored.
      {"/home/u", "rel/conf", "rel", "/home/u/.config/app.talvio.desktop", "/home/u/.local/share/app.talvio.desktop"},
      {"", "/x/conf", "/y/data", "/x/conf/app.talvio.desktop", "/y/data/app.talvio.desktop"},
  };
  for (const auto& c : cases) {
    auto f = user_folders_from(c.home, c.config, c.data);
    ASSERT_TRUE(f.ok()) << c.home;
    EXPECT_EQ(f.value().config, fs::path(c.want_config));
    EXPECT_EQ(f.value().data, fs::path(c.want_data));
  }
  // One usable value is not enough: the data folder is given, but nothing says where the config
  // folder goes.
  EXPECT_FALSE(user_folders_from("", "", "/y").ok());
  EXPECT_FALSE(user_folders_from("relative", "", "").ok());
}

TEST(Services, DataKeysFetchedAheadAndGivingUp) {
  TempDir dir;
  auto keys = std::make_shared<MemoryKeyStore>();
  auto built = Services::create(dir.path() / "data", keys, provider_urls_on("http://127.0.0.1:9"));
  ASSERT_TRUE(built.ok());
  auto& s = *built.value();
  EXPECT_TRUE(s.spare_folder.empty());  // a test reaches no shared folder
  EXPECT_TRUE(s.unsent->spare_dir().empty());

  // A start reads, creating nothing; a recording's start creates.
  EXPECT_EQ(s.prefetch_data_keys(false).error(), SealError::missing_key());
  EXPECT_EQ(keys->set_calls(), 0);
  ASSERT_TRUE(s.prefetch_data_keys(true).ok());
  EXPECT_TRUE(keys->peek(KeyEntry::unsent_key()));
  EXPECT_TRUE(keys->peek(KeyEntry::history_key()));
  // The keyring gone at the end: keeping works from the cache.
  keys->inject(MemoryKeyStore::Failure::Locked);
  // The store is still locked here, so these writes succeed only with the key that the prefetch
  // above left in the cache.
  EXPECT_TRUE(s.unsent->keep("wav", 1, 1).ok());
  EXPECT_TRUE(s.draft->save({"typed", ""}).ok());

  // A next run whose keyring is locked at the end: one ask, then none.
  auto next = Services::create(dir.path() / "data", keys, provider_urls_on("http://127.0.0.1:9"));
  ASSERT_TRUE(next.ok());
  next.value()->data_keys_fail_fast();
  const int asked = keys->get_calls();
  EXPECT_FALSE(next.value()->unsent->keep("wav", 1, 2).ok());
  EXPECT_FALSE(next.value()->draft->save({"typed", ""}).ok());
  EXPECT_FALSE(next.value()->prefetch_data_keys(true).ok());
  // The count was taken after fail-fast was set. The recording, the draft and the prefetch all
  // need a key, yet the first failure answers for the later ones too, so the store sees one more
  // ask and not three.
  EXPECT_EQ(keys->get_calls(), asked + 1);
}

TEST(Services, TheSpareFolderIsGatheredAtTheNextStart) {
  TempDir dir;
  auto keys = std::make_shared<MemoryKeyStore>();
  const fs::path data = dir.path() / "data";
  const fs::path spare = dir.path() / "spare";
  auto build = [&] {
    auto built = Services::create(data, keys, provider_urls_on("http://127.0.0.1:9"), spare);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this lambda has
    // to return one.
    EXPECT_TRUE(built.ok());
    return built.value();
  };
  {
    auto s = build();
    EXPECT_EQ(s->unsent->spare_dir(), spare / "unsent");
    EXPECT_EQ(s->draft->spare_path(), spare / "draft.tlvd");
    // A plain file at this path keeps the data folder from being created, which sends both the
    // recording and the draft to the spare folder.
    std::ofstream(data) << "a file where the data folder goes";
    ASSERT_TRUE(s->unsent->keep(std::string(44, 'w'), 1.5, 10).ok());  // a WAV header's size at least
    ASSERT_TRUE(s->draft->save({"typed", ""}).ok());
    EXPECT_TRUE(fs::exists(spare / "unsent" / "10-1500-0.tlva"));
    EXPECT_TRUE(fs::exists(spare / "draft.tlvd"));
  }
  // The first services are gone with their block; removing the file lets the data folder be
  // created at its path.
  fs::remove(data);
  auto s = build();
  auto gathered = s->gather_spare_folder();
  // One recording and one draft make two.
  EXPECT_EQ(gathered.moved, 2u);
  EXPECT_EQ(gathered.left, 0u);
  EXPECT_TRUE(fs::exists(data / "unsent" / "10-1500-0.tlva"));
  EXPECT_TRUE(fs::exists(data / "draft.tlvd"));
  EXPECT_FALSE(fs::exists(spare / "draft.tlvd"));
  // Listing and reading go through the new services, so the moved draft must still open with the
  // key kept in the store.
  EXPECT_EQ(s->unsent->list().value().size(), 1u);
  EXPECT_EQ(s->draft->read().value(), (Draft{"typed", ""}));
}

}  // namespace
}  // namespace talvio::desktop::test
