/*
 * Checks where the spare folder lies and when open_private_folder accepts it. An existing folder
 * passes only if it is a real folder, owned by the current user and closed to everyone else. A
 * missing one is reported through the error's missing flag, or made with mode 0700 when the caller
 * asks for it. The cases plant real files, links and modes in a temporary folder.
 */
#include "store/spare_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "store_fixture.hpp"

namespace fs = std::filesystem;
using talvio::open_private_folder;

TEST(SpareFolder, WhereItIs) {
  EXPECT_EQ(talvio::spare_folder_from("", 1000), fs::path("/var/tmp/talvio-1000"));
  EXPECT_EQ(talvio::spare_folder_from("/elsewhere/spare", 1000), fs::path("/elsewhere/spare"));
  // A relative value would depend on the working folder: ignored.
  EXPECT_EQ(talvio::spare_folder_from("spare", 0), fs::path("/var/tmp/talvio-0"));
}

TEST(SpareFolder, MadePrivateWhenMissing) {
  talvio::test::TempDir dir;
  const fs::path spare = dir.path() / "not" / "yet" / "spare";
  auto absent = open_private_folder(spare, false);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().missing);
  EXPECT_FALSE(fs::exists(spare));

  // The umask belongs to the whole process, so it is put back before the first assertion that
  // could leave the test early.
  const mode_t before = ::umask(0);  // even a permissive umask gives 0700
  auto made = open_private_folder(spare, true);
  ::umask(before);
  ASSERT_TRUE(made) << made.error().text;
  struct stat st {};
  ASSERT_EQ(::lstat(spare.c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits, so none of those may be set
  // either.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(open_private_folder(spare, false));
  EXPECT_TRUE(open_private_folder(spare, true));
}

TEST(SpareFolder, RefusedUnlessAPrivateFolderOfOurs) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& spare, const fs::path& elsewhere)> plant;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"a link to a private folder",
       [](const fs::path& spare, const fs::path& elsewhere) {
         fs::create_directories(elsewhere);
         // The target would pass by itself, so the link is the only ground for refusal.
         fs::permissions(elsewhere, fs::perms::owner_all);
         fs::create_directory_symlink(elsewhere, spare);
       },
       "is a symbolic link"},
      {"a dangling link",
       [](const fs::path& spare, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, spare); },
       "is a symbolic link"},
      {"a file", [](const fs::path& spare, const fs::path&) { talvio::test::spit(spare, "x"); }, "is not a folder"},
      {"open to the group",
       [](const fs::path& spare, const fs::path&) {
         fs::create_directories(spare);
         // Mode 0710: a single group bit is enough to be refused, even without read or write.
         fs::permissions(spare, fs::perms::owner_all | fs::perms::group_exec);
       },
       "is open to other users"},
      {"open to others",
       [](const fs::path& spare, const fs::path&) {
         fs::create_directories(spare);
         fs::permissions(spare, fs::perms::owner_all | fs::perms::others_write);
       },
       "is open to other users"},
      {"another user's",
       [](const fs::path& spare, const fs::path&) {
         fs::create_directories(spare);
         // The mode is acceptable, which leaves the owner as the only ground for refusal.
         fs::permissions(spare, fs::perms::owner_all);
         // Only root can give a folder away; the case is skipped elsewhere.
         ASSERT_EQ(::chown(spare.c_str(), 4242, 4242), 0);
       },
       "belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.why) == "belongs to another user" && ::geteuid() != 0) continue;
    talvio::test::TempDir dir;
    const fs::path spare = dir.path() / "spare";
    c.plant(spare, dir.path() / "elsewhere");
    // Asking for creation must not repair or replace what is there: both calls give the same
    // error, and missing stays false because something occupies the path.
    for (bool create : {false, true}) {
      auto opened = open_private_folder(spare, create);
      ASSERT_FALSE(opened);
      EXPECT_FALSE(opened.error().missing);
      EXPECT_EQ(opened.error().text, "the spare folder " + spare.string() + " " + c.why);
    }
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere" / "unsent"));  // nothing made through a link
  }
}
