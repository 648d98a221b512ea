#include "store_commands_fixture.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "commands/awaiting.hpp"

namespace talvio::desktop::test {
namespace {

namespace fs = std::filesystem;

// A taken draft stays on disk until the page writes its own texts over it:
// a page that dies again right after taking it finds the same texts.
TEST_F(StoreCommands, DraftSaveTakeStaysUntilWrittenOver) {
  EXPECT_EQ(ok("draft_take"), "null");
  EXPECT_EQ(ok("draft_save", R"({"draft":{"dictation":" a ","speech":""}})"), "null");
  EXPECT_TRUE(keys->peek(KeyEntry::unsent_key()).has_value());
  EXPECT_EQ(ok("draft_take"), R"({"dictation":" a ","speech":""})");
  EXPECT_EQ(ok("draft_take"), R"({"dictation":" a ","speech":""})");

  // The array form, and an object with a further member (dropped).
  EXPECT_EQ(ok("draft_save", R"({"draft":["one","two"]})"), "null");
  EXPECT_EQ(ok("draft_take"), R"({"dictation":"one","speech":"two"})");
  EXPECT_EQ(ok("draft_save", R"({"draft":{"speech":"s","extra":[1],"dictation":"d"}})"), "null");
  EXPECT_EQ(ok("draft_take"), R"({"dictation":"d","speech":"s"})");

  // Two blank texts delete the stored draft.
  ok("draft_save", R"({"draft":["x","y"]})");
  EXPECT_EQ(ok("draft_save", R"({"draft":{"dictation":"  ","speech":"\n"}})"), "null");
  EXPECT_FALSE(fs::exists(data / "draft.tlvd"));
  EXPECT_EQ(ok("draft_take"), "null");
}

TEST_F(StoreCommands, DraftArgumentErrors) {
  for (const char* args : {R"({"draft":["one"]})", R"({"draft":["a","b","c"]})", R"({"draft":5})",
                           R"({"draft":{"dictation":"a"}})", R"({"draft":null})", "{}"}) {
    std::string text = plain("draft_save", args);
    EXPECT_EQ(text.rfind("invalid args `draft` for command `draft_save`: ", 0), 0u) << args << " " << text;
  }
  EXPECT_NE(plain("draft_save", R"({"draft":["one"]})").find("struct Draft with 2 elements"), std::string::npos);
  EXPECT_NE(plain("draft_save", R"({"draft":5})").find("expected struct Draft"), std::string::npos);
  EXPECT_FALSE(fs::exists(data));
}

// A key missing from the credential store is the store's fault, not the
// draft's: it stays where it is, and the page's next write moves it aside
// rather than writing over it.
TEST_F(StoreCommands, DraftLostKeyIsStorageAndKept) {
  ok("draft_save", R"({"draft":["keep","me"]})");
  keys->erase(KeyEntry::unsent_key());
  restart();
  for (int take = 0; take < 2; ++take) {
    auto e = error("draft_take");
    EXPECT_EQ(e["kind"], "app");
    EXPECT_EQ(e["code"], "storage");
    EXPECT_EQ(e["message"], "the key for this data is missing from the credential store");
    EXPECT_TRUE(fs::exists(data / "draft.tlvd"));
  }
  EXPECT_EQ(ok("draft_save", R"({"draft":["typed","on"]})"), "null");
  EXPECT_EQ(ok("draft_take"), R"({"dictation":"typed","speech":"on"})");
  std::size_t aside = 0;
  for (const auto& e : fs::directory_iterator(data)) {
    if (e.path().filename().string().rfind("draft.tlvd.unreadable-", 0) == 0) ++aside;
  }
  EXPECT_EQ(aside, 1u);
}

TEST_F(StoreCommands, DraftUnreachableCredentialStoreKeepsTheFile) {
  ok("draft_save", R"({"draft":["keep","me"]})");
  restart();
  keys->inject(MemoryKeyStore::Failure::Locked);
  auto e = error("draft_take");
  EXPECT_EQ(e["kind"], "app");
  EXPECT_EQ(e["code"], "keychain");
  EXPECT_TRUE(fs::exists(data / "draft.tlvd"));
  // The key was neither cached nor replaced.
  keys->inject(MemoryKeyStore::Failure::None);
  EXPECT_EQ(ok("draft_take"), R"({"dictation":"keep","speech":"me"})");
}

TEST_F(StoreCommands, DraftAndKeptRecordingsShareOneKeyHistoryHasItsOwn) {
  ok("draft_save", R"({"draft":["d","s"]})");
  const std::string wav = "RIFFwav" + std::string(37, '.');  // a WAV header's size at least
  auto kept = services->unsent->keep(wav, 1.0, 100);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(keys->set_calls(), 1);
  ok("history_add", R"({"text":"history text"})");
  EXPECT_EQ(keys->set_calls(), 2);

  // Deleting the history key leaves the draft and the recordings readable.
  keys->erase(KeyEntry::history_key());
  restart();
  EXPECT_EQ(services->unsent->read(kept.value().id).value(), wav);
  EXPECT_EQ(ok("draft_take"), R"({"dictation":"d","speech":"s"})");

  // Deleting the one shared key makes both unreadable after a restart.
  ok("draft_save", R"({"draft":["d","s"]})");
  keys->erase(KeyEntry::unsent_key());
  restart();
  EXPECT_EQ(services->unsent->read(kept.value().id).error(), UnsentError::crypto(SealError::missing_key()));
  EXPECT_EQ(error("draft_take")["code"], "storage");
}

// A wait over at once (nothing to wait for, or resumed before it returns,
// as the writes' turn is when it is free) costs no hop through the
// executor: a handler queued before it on the only worker has not run when
// the task goes on. A wait resumed later, from another thread, resumes the
// task on its own executor.
TEST(Awaiting, AWaitOverAtOnceDoesNotSuspendTheTask) {
  Runtime runtime(1, 1);
  auto queued_ran = std::make_shared<std::atomic<bool>>(false);
  std::promise<std::vector<bool>> seen;
  std::function<void()> later;
  std::mutex later_mutex;
  runtime.spawn([&]() -> awaitable<void> {
    std::vector<bool> ran;
    asio::post(runtime.workers(), [queued_ran] { *queued_ran = true; });
    co_await commands::resumed_when([](const std::function<void()>&) { return true; });
    ran.push_back(*queued_ran);
    co_await commands::resumed_when([](const std::function<void()>& resume) {
      resume();
      return false;
    });
    ran.push_back(*queued_ran);
    co_await commands::resumed_when([&](const std::function<void()>& resume) {
      std::lock_guard lock(later_mutex);
      later = resume;
      return false;
    });
    ran.push_back(runtime.workers().get_executor().running_in_this_thread());
    seen.set_value(std::move(ran));
  });
  std::function<void()> resume;
  while (!resume) {
    std::this_thread::yield();
    std::lock_guard lock(later_mutex);
    resume = later;
  }
  std::thread([resume] { resume(); }).join();
  EXPECT_EQ(seen.get_future().get(), (std::vector<bool>{false, false, true}));
}

}  // namespace
}  // namespace talvio::desktop::test
