#include <gtest/gtest.h>

#include <sys/stat.h>

#include "testing/update_fixtures.hpp"
#include "update/install_tree.hpp"

namespace talvio::update {
namespace {

namespace fs = std::filesystem;
using test::quoted;
using test::read_file;
using test::run_tool;
using test::write_file;

class InstallTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir / "talvio";
    add_program(root / "versions" / "1.0.1", "old");
    fs::create_directory_symlink("versions/1.0.1", root / "current");
  }
  static void add_program(const fs::path& folder, const std::string& content) {
    fs::create_directories(folder / "bin");
    write_file(folder / "bin" / "talvio", "#!/bin/sh\necho " + content + "\n");
    ::chmod((folder / "bin" / "talvio").c_str(), 0755);
  }
  // A packed version folder holding `files` below it.
  std::string pack(const std::string& program_content, bool with_program = true) {
    const fs::path src = dir / ("src-" + std::to_string(packs++));
    if (with_program) add_program(src, program_content);
    fs::create_directories(src / "share");
    write_file(src / "share" / "note.txt", "x");
    const fs::path out = dir / "pack.tar.gz";
    run_tool("tar -czf " + quoted(out) + " -C " + quoted(src) + " .");
    return read_file(out);
  }
  InstallTree tree() { return *find_install_tree(root / "versions" / "1.0.1" / "bin" / "talvio"); }

  testing::TempFolder dir;
  fs::path root;
  int packs = 0;
};

TEST_F(InstallTreeTest, FindsOnlyAVersionedLayout) {
  EXPECT_EQ(tree().root, root);
  EXPECT_EQ(current_version(tree()), "1.0.1");
  EXPECT_EQ(tree().launcher(), root / "current" / "bin" / "talvio");
  for (const fs::path& elsewhere : {fs::path("/usr/bin/talvio"), dir / "build" / "desktop" / "talvio",
                                    root / "versions" / "latest" / "bin" / "talvio"}) {
    EXPECT_FALSE(find_install_tree(elsewhere)) << elsewhere;
  }
}

TEST_F(InstallTreeTest, SwitchesCurrentAndKeepsThePreviousVersionUntilPruned) {
  auto installed = install_archive(tree(), "1.0.2", pack("new"));
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(current_version(tree()), "1.0.2");
  EXPECT_EQ(read_file(tree().launcher()), "#!/bin/sh\necho new\n");
  EXPECT_TRUE(fs::exists(root / "versions" / "1.0.1" / "bin" / "talvio"));

  prune_versions(tree());
  EXPECT_FALSE(fs::exists(root / "versions" / "1.0.1"));
  EXPECT_TRUE(fs::exists(root / "versions" / "1.0.2" / "bin" / "talvio"));
}

TEST_F(InstallTreeTest, AFailedInstallLeavesTheRunningVersionAlone) {
  struct Case {
    const char* name;
    std::string version;
    std::string archive;
    const char* error;
  };
  const std::string half = pack("new").substr(0, 40);
  const Case cases[] = {
      {"not an archive", "1.0.2", "garbage", "could not be unpacked"},
      {"cut-off archive", "1.0.2", half, "could not be unpacked"},
      {"no program", "1.0.2", pack("", false), "holds no program"},
      {"a version that is a path", "../../etc", pack("new"), "is not a version"},
      {"the running version", "1.0.1", pack("new"), "already the current one"},
  };
  for (const auto& c : cases) {
    auto installed = install_archive(tree(), c.version, c.archive);
    ASSERT_FALSE(installed.ok()) << c.name;
    EXPECT_NE(installed.error().find(c.error), std::string::npos) << c.name << ": " << installed.error();
    EXPECT_EQ(current_version(tree()), "1.0.1") << c.name;
    EXPECT_EQ(read_file(tree().launcher()), "#!/bin/sh\necho old\n") << c.name;
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(root / "versions")) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"1.0.1"}) << c.name;
  }
}

}  // namespace
}  // namespace talvio::update
