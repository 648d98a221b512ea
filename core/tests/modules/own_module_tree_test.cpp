// A program that runs from an install tree loads its modules from its own
// version folder only: a copy of this test program placed in a tree outside
// the build folder finds the sound module only once the tree holds it.
// (A suite of its own: the suite OwnModule loads the sound module into this
// process, and the first-use tests must run before that.)
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "audio/sound_module.hpp"
#include "testing/temp_folder.hpp"
#include "util/own_module.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kProbe = "TALVIO_TEST_MODULE_PROBE";

// Runs `program` as the probe; its exit code: 0 loaded, 3 not loaded.
int probe(const fs::path& program) {
  const std::string command = std::string(kProbe) + "=1 '" + program.string() +
                              "' --gtest_filter=OwnModuleInATree.LoadsOnlyTheTreesOwnModules >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(OwnModuleInATree, LoadsOnlyTheTreesOwnModules) {
  if (std::getenv(kProbe)) {
    std::string why;
    const void* table =
        talvio::load_own_module(talvio::kSoundModuleFile, talvio::kSoundModuleEntry, talvio::SoundModule::kVersion, why);
    std::fflush(stdout);
    std::_Exit(table ? 0 : 3);
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  const fs::path built_module = self.parent_path().parent_path() / "lib" / talvio::kSoundModuleFile;
  ASSERT_TRUE(fs::exists(built_module)) << built_module;

  talvio::testing::TempFolder dir;
  const fs::path version = dir / "lib" / "talvio" / "versions" / "1.0.1";
  fs::create_directories(version / "bin");
  fs::create_directories(version / "lib");
  fs::copy_file(self, version / "bin" / "talvio");
  fs::permissions(version / "bin" / "talvio", fs::perms::owner_all, fs::perm_options::add);

  // The build folder's module is not the tree's.
  EXPECT_EQ(probe(version / "bin" / "talvio"), 3);
  fs::copy_file(built_module, version / "lib" / talvio::kSoundModuleFile);
  EXPECT_EQ(probe(version / "bin" / "talvio"), 0);
}

}  // namespace
