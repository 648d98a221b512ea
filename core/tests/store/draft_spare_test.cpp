// The draft when the data folder refuses writes: the spare folder takes
// it, the newer of the two files is the draft, and the next start moves a
// newer spare draft back.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <memory>

#include "spare_fixture.hpp"
#include "store/draft_store.hpp"

namespace fs = std::filesystem;
using talvio::Draft;
using talvio::DraftError;
using talvio::DraftStore;
using talvio::test::Refusal;
using talvio::test::SpareFixture;
using talvio::test::slurp;
using talvio::test::spit;

namespace {

struct DraftSpare : SpareFixture {
  fs::path main_file() const { return data() / "draft.tlvd"; }
  fs::path spare_file() const { return spare() / "draft.tlvd"; }
  DraftStore store() const { return DraftStore(main_file(), unsent_key, spare()); }

  // A sealed draft written straight into one place, `age` seconds old.
  void plant(const fs::path& file, const Draft& draft, int age) {
    fs::create_directories(file.parent_path());
    if (file.parent_path() == spare()) fs::permissions(spare(), fs::perms::owner_all);
    spit(file, *talvio::seal(unsent_key, talvio::draft_json(draft)));
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::seconds(age));
  }
};

}  // namespace

TEST(DraftSpare, ASaveTheDataFolderRefusesGoesToTheSpareFolder) {
  for (Refusal how : talvio::test::kRefusals) {
    SCOPED_TRACE(talvio::test::refusal_name(how));
    DraftSpare f;
    DraftStore store = f.store();
    if (!f.refuse(how, [&] { ASSERT_TRUE(store.save({"old", ""})); })) continue;
    ASSERT_TRUE(store.save({"typed while full", "x"}));
    EXPECT_TRUE(fs::is_regular_file(f.spare_file()));
    EXPECT_EQ(*store.read(), (Draft{"typed while full", "x"}));
    // Read again by the next start, where the data folder still refuses.
    f.restart();
    DraftStore again = f.store();
    // Moved back only where removing the old draft made room (the full one).
    auto gathered = again.gather();
    EXPECT_EQ(gathered.moved + gathered.left, 1u);
    if (how != Refusal::Full) {
      EXPECT_EQ(gathered.left, 1u);
    }
    EXPECT_EQ(*again.read(), (Draft{"typed while full", "x"}));
  }
}

TEST(DraftSpare, BothPlacesFailing) {
  DraftSpare f;
  ASSERT_TRUE(f.refuse(Refusal::FileInTheWay));
  fs::create_directories(f.spare());
  fs::permissions(f.spare(), fs::perms::owner_all | fs::perms::group_read);
  auto saved = f.store().save({"a", "b"});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, DraftError::Kind::Io);
  EXPECT_EQ(saved.error().path, f.main_file().string());
  EXPECT_NE(saved.error().message().find("; not kept in the spare folder either: the spare folder " +
                                         f.spare().string() + " is open to other users"),
            std::string::npos)
      << saved.error().message();
  EXPECT_TRUE(fs::is_empty(f.spare()));
}

TEST(DraftSpare, TheNewerFileIsTheDraft) {
  struct Case {
    const char* name;
    int main_age;   // seconds; -1: no file
    int spare_age;  // seconds; -1: no file
    const char* want;
    bool moved;             // by the gathering
    bool spare_left_after;  // by the gathering
  };
  const Case cases[] = {
      {"the data folder's only", 5, -1, "main", false, false},
      {"the spare folder's only", -1, 5, "spare", true, false},
      {"the spare one newer", 50, 5, "spare", true, false},
      {"the data folder's newer", 5, 50, "main", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DraftSpare f;
    if (c.main_age >= 0) f.plant(f.main_file(), {"main", ""}, c.main_age);
    if (c.spare_age >= 0) f.plant(f.spare_file(), {"spare", ""}, c.spare_age);
    DraftStore store = f.store();
    EXPECT_EQ(store.read()->value().dictation, c.want);
    auto gathered = store.gather();
    EXPECT_EQ(gathered.moved, c.moved ? 1u : 0u);
    EXPECT_EQ(gathered.problem, "");
    EXPECT_EQ(fs::exists(f.spare_file()), c.spare_left_after);
    EXPECT_EQ(store.read()->value().dictation, c.want);

  }
}

TEST(DraftSpare, ASaveToTheDataFolderRemovesTheSpareDraft) {
  DraftSpare f;
  DraftStore store = f.store();
  ASSERT_TRUE(f.refuse(Refusal::FileInTheWay));
  ASSERT_TRUE(store.save({"while refused", ""}));
  f.allow();
  ASSERT_TRUE(store.save({"later", ""}));
  EXPECT_FALSE(fs::exists(f.spare_file()));
  EXPECT_EQ(*store.read(), (Draft{"later", ""}));

  // Blank texts clear the draft in both places.
  ASSERT_TRUE(f.refuse(Refusal::FileInTheWay));
  ASSERT_TRUE(store.save({"again", ""}));
  f.allow();
  f.plant(f.main_file(), {"older", ""}, 60);
  ASSERT_TRUE(store.save({" ", ""}));
  EXPECT_FALSE(fs::exists(f.spare_file()));
  EXPECT_FALSE(fs::exists(f.main_file()));
}

TEST(DraftSpare, ADraftInASpareFolderThatIsNotOursIsIgnored) {
  DraftSpare f;
  f.plant(f.main_file(), {"mine", ""}, 60);
  f.plant(f.spare_file(), {"planted", ""}, 1);
  fs::permissions(f.spare(), fs::perms::owner_all | fs::perms::others_exec);
  DraftStore store = f.store();
  EXPECT_EQ(*store.read(), (Draft{"mine", ""}));
  auto gathered = store.gather();
  EXPECT_EQ(gathered.moved, 0u);
  EXPECT_NE(gathered.problem.find("is open to other users"), std::string::npos);
  EXPECT_TRUE(fs::exists(f.spare_file()));  // not ours to remove
}

namespace {

// The files moved aside for `file` in its folder, with their bytes.
std::vector<std::string> set_aside_for(const fs::path& file) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(file.parent_path(), ec)) {
    if (e.path().filename().string().rfind(file.filename().string() + ".unreadable-", 0) == 0) {
      out.push_back(slurp(e.path()));
    }
  }
  return out;
}

// A sealed draft with one byte of its ciphertext changed, `age` seconds old.
void plant_damaged(DraftSpare& f, const fs::path& file, int age) {
  f.plant(file, {"damaged", ""}, age);
  std::string bytes = slurp(file);
  bytes[20] = static_cast<char>(bytes[20] ^ 0x55);
  spit(file, bytes);
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::seconds(age));
}

}  // namespace

// A newer draft that cannot be read is no draft: the readable one wins,
// at a read and at a start's gathering alike, and the unreadable one is
// moved aside, never over the readable one and never deleted.
TEST(DraftSpare, AnUnreadableDraftNeverWinsOverAReadableOne) {
  struct Case {
    const char* name;
    bool spare_damaged;  // else the data folder's
    int main_age;
    int spare_age;
  };
  const Case cases[] = {
      {"a damaged newer spare draft", true, 50, 5},
      {"a damaged older spare draft", true, 5, 50},
      {"a damaged newer data-folder draft", false, 5, 50},
      {"a damaged older data-folder draft", false, 50, 5},
  };
  for (bool gather_first : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (gather_first ? ", gathered at a start" : ", read"));
      DraftSpare f;
      const fs::path damaged = c.spare_damaged ? f.spare_file() : f.main_file();
      const fs::path good = c.spare_damaged ? f.main_file() : f.spare_file();
      f.plant(good, {"the real one", ""}, c.spare_damaged ? c.main_age : c.spare_age);
      plant_damaged(f, damaged, c.spare_damaged ? c.spare_age : c.main_age);
      const std::string damaged_bytes = slurp(damaged);
      const std::string good_bytes = slurp(good);
      DraftStore store = f.store();

      if (gather_first) {
        auto gathered = store.gather();
        EXPECT_EQ(gathered.left, 0u) << gathered.problem;
        // A readable spare draft comes back over the unreadable one.
        EXPECT_EQ(gathered.moved, c.spare_damaged ? 0u : 1u);
        EXPECT_EQ(slurp(f.main_file()), good_bytes);
      } else {
        EXPECT_EQ(*store.read(), (Draft{"the real one", ""}));
        EXPECT_EQ(slurp(good), good_bytes);
      }
      EXPECT_FALSE(fs::exists(damaged) && slurp(damaged) == damaged_bytes);
      EXPECT_EQ(set_aside_for(damaged), std::vector<std::string>{damaged_bytes});
      EXPECT_EQ(*store.read(), (Draft{"the real one", ""}));
    }
  }
}

TEST(DraftSpare, AFolderInTheDraftsPlace) {
  DraftSpare f;
  fs::create_directories(f.main_file() / "x");
  DraftStore store = f.store();
  // No draft can be read: a storage error, not the credential store's.
  auto read = store.read();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, DraftError::Kind::Io);
  EXPECT_EQ(read.error().path, f.main_file().string());

  // The page's writes still land, in the spare folder, and are read from there.
  ASSERT_TRUE(store.save({"typed", "on"}));
  EXPECT_EQ(*store.read(), (Draft{"typed", "on"}));
  ASSERT_TRUE(store.save({"typed more", "on"}));
  EXPECT_EQ(*store.read(), (Draft{"typed more", "on"}));
  // A start leaves it there (nothing goes over the folder) and still finds it.
  f.restart();
  DraftStore again = f.store();
  auto gathered = again.gather();
  EXPECT_EQ(gathered.moved, 0u);
  EXPECT_EQ(gathered.left, 1u);
  EXPECT_EQ(*again.read(), (Draft{"typed more", "on"}));
  EXPECT_TRUE(fs::is_directory(f.main_file() / "x"));
  // Clearing the texts clears the spare draft too; the folder is still in
  // the way.
  ASSERT_TRUE(again.save({" ", ""}));
  EXPECT_FALSE(fs::exists(f.spare_file()));
  EXPECT_EQ(again.read().error().kind, DraftError::Kind::Io);
  fs::remove_all(f.main_file());
  EXPECT_EQ(*again.read(), std::nullopt);
}

TEST(DraftSpare, ACredentialStoreFailureLeavesBothFilesAlone) {
  DraftSpare f;
  f.plant(f.main_file(), {"older", ""}, 50);
  f.plant(f.spare_file(), {"newer", ""}, 5);
  const std::string main_bytes = slurp(f.main_file());
  const std::string spare_bytes = slurp(f.spare_file());
  f.restart();
  DraftStore store = f.store();
  f.keys->inject(talvio::MemoryKeyStore::Failure::Unavailable);
  auto read = store.read();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), DraftError::crypto(talvio::SealError::key_store(talvio::MemoryKeyStore::unavailable_error())));
  auto gathered = store.gather();
  EXPECT_EQ(gathered.moved, 0u);
  EXPECT_EQ(gathered.left, 1u);
  EXPECT_EQ(slurp(f.main_file()), main_bytes);
  EXPECT_EQ(slurp(f.spare_file()), spare_bytes);
  EXPECT_TRUE(set_aside_for(f.main_file()).empty());
  EXPECT_TRUE(set_aside_for(f.spare_file()).empty());
  f.keys->inject(talvio::MemoryKeyStore::Failure::None);
  EXPECT_EQ(*store.read(), (Draft{"newer", ""}));
}

namespace {

// Makes `file` a file whose every read fails with EIO: the memory file of
// this process, bound over it (its first page is never mapped). Needs the
// right to mount; false where that is not permitted.
class FailingReads {
 public:
  explicit FailingReads(const fs::path& file) : file_(file) {
    spit(file_, "");
    mounted_ = ::mount("/proc/self/mem", file_.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~FailingReads() {
    if (mounted_) ::umount2(file_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path file_;
  bool mounted_ = false;
};

}  // namespace

// A draft that cannot be read and cannot be moved aside either is never
// written over: the spare folder takes the texts, or, with none, the save
// fails and says why. Shown with a name too long for the aside name (but
// not for a write's temporary), and with reads that fail with EIO on a file
// that is a mount point.
TEST(DraftSpare, AnUnreadableDraftThatCannotBeMovedIsNeverWrittenOver) {
  struct Case {
    const char* name;
    bool eio;
  };
  for (const Case& c : {Case{"a name too long to move aside", false}, Case{"reads failing with EIO", true}}) {
    for (bool with_spare : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (with_spare ? ", a spare folder" : ", no spare folder"));
      DraftSpare f;
      const fs::path file = c.eio ? f.main_file() : f.data() / (std::string(233, 'd') + ".tlvd");
      std::unique_ptr<FailingReads> failing;
      if (c.eio) {
        fs::create_directories(f.data());
        failing = std::make_unique<FailingReads>(file);
        if (!failing->mounted()) continue;
      } else {
        f.plant(file, {"earlier", ""}, 5);
        std::string bytes = slurp(file);
        bytes[20] = static_cast<char>(bytes[20] ^ 0x55);
        spit(file, bytes);
      }
      const auto id = talvio::file_id(file);
      const std::string before = c.eio ? std::string() : slurp(file);
      DraftStore store(file, f.unsent_key, with_spare ? f.spare() : fs::path());
      auto read = store.read();
      ASSERT_FALSE(read);
      if (c.eio) {
        EXPECT_EQ(read.error(), DraftError::io(file.string(), std::make_error_code(std::errc::io_error).message()));
      } else {
        EXPECT_EQ(read.error(), DraftError::crypto(talvio::SealError::undecryptable()));
      }

      auto saved = store.save({"typed", ""});
      EXPECT_EQ(talvio::file_id(file), id);
      if (!c.eio) {
        EXPECT_EQ(slurp(file), before);
      }
      if (!with_spare) {
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(),
                  DraftError::io(file.string(), "a draft that was not read is there and could not be moved aside"));
        continue;
      }
      ASSERT_TRUE(saved) << saved.error().message();
      EXPECT_TRUE(fs::is_regular_file(f.spare() / file.filename()));
      EXPECT_EQ(*store.read(), (Draft{"typed", ""}));
      ASSERT_TRUE(store.save({"typed more", ""}));
      EXPECT_EQ(*store.read(), (Draft{"typed more", ""}));
      EXPECT_EQ(talvio::file_id(file), id);
    }
  }
}
