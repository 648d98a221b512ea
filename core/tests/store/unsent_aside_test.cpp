// A copy of a kept recording that an earlier version set aside
// ("{id}.tlva.unreadable-<seconds>") goes when the recording it copies
// goes: removed by the user's delete (or by the send whose text is kept),
// or moved from the spare folder into the data folder. The next start then
// lists nothing of it. A file that cannot be shown to be a copy stays
// listed, as any recording does.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "spare_fixture.hpp"
#include "store/unsent_store.hpp"
#include "testing/gated_key_store.hpp"

namespace fs = std::filesystem;
using talvio::UnsentStore;
using talvio::test::ids_of;
using talvio::test::slurp;
using talvio::test::spit;
using talvio::test::wav;

namespace {

struct Aside : talvio::test::UnsentFolders {
  Aside() {
    fs::create_directories(main_dir());
    fs::create_directories(spare_dir());
    fs::permissions(spare(), fs::perms::owner_all);
  }
  fs::path data_aside() const { return main_dir() / "5-1000-0.tlva.unreadable-100"; }
  fs::path spare_aside() const { return spare_dir() / "5-1000-0.tlva.unreadable-5"; }
  std::string sealed(const std::string& tag) const { return *talvio::seal(unsent_key, wav(tag)); }
};

// Every file of both folders, by folder and name.
std::vector<std::string> files_of(const Aside& f) {
  std::vector<std::string> out;
  for (const auto& [folder, name] : {std::pair{f.main_dir(), "data/"}, std::pair{f.spare_dir(), "spare/"}}) {
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(name + e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(UnsentAside, ACopyGoesWithTheRecordingItCopies) {
  struct Case {
    const char* name;
    // Lays out the files; `said` is the sealed recording 5-1000-0.
    std::function<void(Aside&, const std::string& said)> lay_out;
    // Listed after the first start's gathering, and the one removed.
    std::vector<std::string> listed;
    const char* removed;
    // What the next start lists, and every file left in either folder.
    std::vector<std::string> listed_after;
    std::vector<std::string> files_after;
  };
  const Case cases[] = {
      {"the same bytes aside in the data folder",
       [](Aside& f, const std::string& said) {
         spit(f.main_dir() / "5-1000-0.tlva", said);
         spit(f.data_aside(), said);
       },
       {"5-1000-0"}, "5-1000-0", {}, {}},
      {"the same bytes aside in the spare folder",
       [](Aside& f, const std::string& said) {
         spit(f.main_dir() / "5-1000-0.tlva", said);
         spit(f.spare_aside(), said);
       },
       {"5-1000-0"}, "5-1000-0", {}, {}},
      {"sealed again, aside in the data folder",
       [](Aside& f, const std::string& said) {
         spit(f.main_dir() / "5-1000-0.tlva", said);
         spit(f.data_aside(), f.sealed("said"));
       },
       {"5-1000-0"}, "5-1000-0", {}, {}},
      {"a copy of a recording listed under another number",
       [](Aside& f, const std::string& said) {
         spit(f.main_dir() / "5-1000-1.tlva", said);
         spit(f.data_aside(), said);
       },
       {"5-1000-1"}, "5-1000-1", {}, {}},
      {"two copies aside and none named",
       [](Aside& f, const std::string& said) {
         spit(f.data_aside(), said);
         spit(f.spare_aside(), f.sealed("said"));
       },
       {"5-1000-0"}, "5-1000-0", {}, {}},
      // Moved into the data folder by the first start: the copy beside it
      // in the spare folder goes then, the one in the data folder later.
      {"moved from the spare folder, its copy aside there",
       [](Aside& f, const std::string& said) {
         spit(f.spare_dir() / "5-1000-0.tlva", said);
         spit(f.spare_aside(), f.sealed("said"));
       },
       {"5-1000-0"}, "5-1000-0", {}, {}},
      {"moved from the spare folder under a new number, its copy aside there",
       [](Aside& f, const std::string& said) {
         spit(f.main_dir() / "5-1000-0.tlva", f.sealed("another"));
         spit(f.spare_dir() / "5-1000-0.tlva", said);
         spit(f.spare_aside(), f.sealed("said"));
       },
       {"5-1000-0", "5-1000-1"}, "5-1000-1", {"5-1000-0"}, {"data/5-1000-0.tlva"}},
      {"moved from the spare folder, its copy aside in the data folder",
       [](Aside& f, const std::string& said) {
         spit(f.spare_dir() / "5-1000-0.tlva", said);
         spit(f.data_aside(), said);
       },
       {"5-1000-0"}, "5-1000-0", {}, {}},
      // Not shown to be copies: listed on their own, and left by the
      // removal of the other.
      {"a different recording aside",
       [](Aside& f, const std::string& said) {
         spit(f.main_dir() / "5-1000-0.tlva", said);
         spit(f.data_aside(), f.sealed("other"));
       },
       {"5-1000-0", "5-1000-1"}, "5-1000-0", {"5-1000-1"}, {"data/5-1000-1.tlva"}},
      {"an aside file that does not open",
       [](Aside& f, const std::string& said) {
         spit(f.main_dir() / "5-1000-0.tlva", said);
         spit(f.data_aside(), talvio::test::fake_sealed());
       },
       {"5-1000-0", "5-1000-1"}, "5-1000-0", {"5-1000-1"}, {"data/5-1000-1.tlva"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Aside f;
    c.lay_out(f, f.sealed("said"));
    {
      UnsentStore store = f.store();
      (void)store.gather();
      auto listed = store.list();
      ASSERT_TRUE(listed);
      ASSERT_EQ(ids_of(*listed), c.listed);
      EXPECT_EQ(*store.read(c.removed), wav("said"));
      ASSERT_TRUE(store.remove(c.removed));
    }
    // The next start.
    f.restart();
    UnsentStore again = f.store();
    (void)again.gather();
    EXPECT_EQ(ids_of(*again.list()), c.listed_after);
    EXPECT_EQ(files_of(f), c.files_after);
  }
}

// The copy is judged at the start, and a copy that only opening shows is
// judged only once the credential store answers. A removal meanwhile does
// not wait for it, and the copy still goes with the recording: removed
// before the gathering began, or while it waited for the key.
TEST(UnsentAside, ARemovalBeforeTheCopyIsJudgedTakesItAlong) {
  for (bool before_the_gathering : {true, false}) {
    SCOPED_TRACE(before_the_gathering ? "removed before the gathering" : "removed while the key is awaited");
    Aside f;
    spit(f.main_dir() / "5-1000-0.tlva", f.sealed("said"));
    spit(f.data_aside(), f.sealed("said"));
    spit(f.main_dir() / "6-1000-0.tlva", f.sealed("kept"));

    auto gated = std::make_shared<talvio::testing::GatedKeyStore>();
    gated->put(talvio::KeyEntry::unsent_key(), *f.keys->peek(talvio::KeyEntry::unsent_key()));
    UnsentStore store(f.main_dir(), talvio::DataKey(gated, talvio::KeyEntry::unsent_key()), f.spare());
    if (before_the_gathering) {
      ASSERT_TRUE(store.remove("5-1000-0"));
      gated->open();
      (void)store.gather();
    } else {
      std::thread gathering([&] { (void)store.gather(); });
      gated->wait_asked();
      EXPECT_TRUE(store.remove("5-1000-0"));
      gated->open();
      gathering.join();
    }
    EXPECT_FALSE(fs::exists(f.data_aside()));

    f.restart();
    UnsentStore again = f.store();
    (void)again.gather();
    EXPECT_EQ(ids_of(*again.list()), std::vector<std::string>{"6-1000-0"});
    EXPECT_EQ(files_of(f), std::vector<std::string>{"data/6-1000-0.tlva"});
  }
}
