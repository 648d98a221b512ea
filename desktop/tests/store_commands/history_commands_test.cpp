/*
 * Runs the history commands through the dispatcher and checks both the JSON answered and what is
 * left on disk. Each test starts with the fixture's fresh folder and key store, so ids begin at 1.
 * Within a test the steps build on each other: what one add or clear leaves is what the next call
 * meets. Erasing a key is followed by restart(), since running services may still hold it in their
 * cache.
 */
#include "store_commands_fixture.hpp"

namespace talvio::desktop::test {
namespace {

namespace fs = std::filesystem;

TEST_F(StoreCommands, HistoryAddListDeleteClear) {
  EXPECT_EQ(ok("history_list"), "[]");
  // Blanks at both ends do not count towards the length: four characters remain here, too few, and
  // not even the folder is created.
  EXPECT_EQ(ok("history_add", R"({"text":"  abcd\t"})"), R"({"kind":"tooShort"})");
  EXPECT_FALSE(fs::exists(data));

  std::string added = ok("history_add", R"({"text":"\n first entry "})");
  auto outcome = nlohmann::json::parse(added);
  EXPECT_EQ(outcome["kind"], "added");
  EXPECT_EQ(outcome["entry"]["id"], 1);
  EXPECT_EQ(outcome["entry"]["text"], "first entry");
  EXPECT_TRUE(fs::exists(data / "history.tlvh"));
  // Checked on the raw text because parsing loses the order of the members; the prefix stops
  // before the time, which differs from run to run.
  EXPECT_EQ(added.rfind(R"({"kind":"added","entry":{"id":1,"text":"first entry","createdAt":)", 0), 0u);

  // Once trimmed, the text equals the newest entry, so nothing is stored and the next add gets id
  // 2.
  EXPECT_EQ(ok("history_add", R"({"text":"first entry  "})"), R"({"kind":"sameAsLast"})");
  ok("history_add", R"({"text":"second entry"})");
  auto list = nlohmann::json::parse(ok("history_list"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], 2);
  EXPECT_EQ(list[1]["text"], "first entry");

  EXPECT_EQ(ok("history_delete", R"({"id":2})"), "null");
  EXPECT_EQ(ok("history_delete", R"({"id":99})"), "null");
  EXPECT_EQ(nlohmann::json::parse(ok("history_list")).size(), 1u);
  EXPECT_EQ(ok("history_clear"), "null");
  EXPECT_FALSE(fs::exists(data / "history.tlvh"));
  EXPECT_EQ(ok("history_clear"), "null");
  EXPECT_EQ(ok("history_list"), "[]");
}

TEST_F(StoreCommands, HistorySwitchAndLimitComeFromSettings) {
  change_settings([](Settings& s) { s.history_enabled = false; });
  // The switch counts before the length: even an empty text answers off and not tooShort.
  EXPECT_EQ(ok("history_add", R"({"text":""})"), R"({"kind":"off"})");
  EXPECT_EQ(ok("history_add", R"({"text":"a long enough text"})"), R"({"kind":"off"})");
  EXPECT_FALSE(fs::exists(data));

  change_settings([](Settings& s) {
    s.history_enabled = true;
    s.history_limit = HistoryLimit::All;
  });
  for (int i = 0; i < 12; ++i) ok("history_add", R"({"text":"entry )" + std::to_string(i) + R"("})");
  EXPECT_EQ(nlohmann::json::parse(ok("history_list")).size(), 12u);
  change_settings([](Settings& s) { s.history_limit = HistoryLimit::Ten; });
  // The lower limit shows in the very next listing, with no add in between: of twelve entries ten
  // come back, newest first.
  auto ten = nlohmann::json::parse(ok("history_list"));
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten[0]["text"], "entry 11");
  // A switched-off history still lists what it holds.
  change_settings([](Settings& s) { s.history_enabled = false; });
  EXPECT_EQ(nlohmann::json::parse(ok("history_list")).size(), 10u);
}

TEST_F(StoreCommands, HistoryErrorsAndCodes) {
  ok("history_add", R"({"text":"kept before the key went"})");
  keys->erase(KeyEntry::history_key());
  restart();
  for (auto [name, args] : {std::pair{"history_list", "{}"}, std::pair{"history_delete", R"({"id":1})"},
                            std::pair{"history_add", R"({"text":"another text"})"}}) {
    auto e = error(name, args);
    EXPECT_EQ(e["kind"], "history") << name;
    EXPECT_EQ(e["code"], "locked") << name;
    EXPECT_EQ(e["message"], "the key for this data is missing from the credential store") << name;
  }
  // Clearing always works; the next add starts a new history with a new key.
  EXPECT_EQ(ok("history_clear"), "null");
  EXPECT_EQ(nlohmann::json::parse(ok("history_add", R"({"text":"another text"})"))["entry"]["id"], 1);

  restart();
  // The restart dropped the key the last add had cached, so the listing must ask the store and
  // meets its failure. That is keychain, while a key the store lacks is locked.
  keys->inject(MemoryKeyStore::Failure::Unavailable);
  auto e = error("history_list");
  EXPECT_EQ(e["code"], "keychain");
  keys->inject(MemoryKeyStore::Failure::None);

  // Argument errors are the dispatcher's plain texts.
  EXPECT_NE(plain("history_add", "{}").find("missing required key text"), std::string::npos);
  EXPECT_NE(plain("history_add", R"({"text":5})").find("invalid args `text` for command `history_add`"),
            std::string::npos);
  EXPECT_NE(plain("history_delete", R"({"id":-1})").find("invalid args `id`"), std::string::npos);
  EXPECT_NE(plain("history_delete", R"({"id":"1"})").find("invalid args `id`"), std::string::npos);
}

TEST_F(StoreCommands, DamagedHistoryIsStorage) {
  ok("history_add", R"({"text":"a kept text"})");
  // Sealed with the history's own key, so that the contents are at fault and not the key: the
  // entry has no createdAt.
  auto sealed = seal(DataKey(keys, KeyEntry::history_key()), R"({"entries":[{"id":1,"text":"abcde"}]})");
  ASSERT_TRUE(sealed.ok());
  std::ofstream(data / "history.tlvh", std::ios::binary | std::ios::trunc) << sealed.value();
  auto e = error("history_list");
  EXPECT_EQ(e["code"], "storage");
  EXPECT_EQ(e["message"].get<std::string>().rfind("the history file is damaged: ", 0), 0u);
}

}  // namespace
}  // namespace talvio::desktop::test
