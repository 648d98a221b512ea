#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>

#include "testing/update_fixtures.hpp"
#include "update/install_tree.hpp"

namespace talvio::update {
namespace {

namespace fs = std::filesystem;
using test::quoted;
using test::read_file;
using test::run_tool;
using test::write_file;

// A program for this machine (a copy of true) that says which one it is.
std::string program_bytes(const std::string& content) { return read_file("/bin/true") + "\n#" + content + "\n"; }

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

class InstallTreeTest : public ::testing::Test {
 protected:
  // The tree as an installation lays it out, with 1.0.1 current.
  void SetUp() override {
    prefix = dir / "prefix";
    root = prefix / "lib" / "talvio";
    add_program(root / "versions" / "1.0.1", "old");
    fs::create_directory_symlink("versions/1.0.1", root / "current");
    fs::create_directories(prefix / "bin");
    fs::create_symlink("../lib/talvio/current/bin/talvio", prefix / "bin" / "talvio");
  }
  static void add_program(const fs::path& folder, const std::string& content) {
    fs::create_directories(folder / "bin");
    write_file(folder / "bin" / "talvio", program_bytes(content));
    ::chmod((folder / "bin" / "talvio").c_str(), 0755);
  }
  // A packed version folder.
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
  void point_current_at(const std::string& target) {
    fs::remove(root / "current");
    fs::create_directory_symlink(target, root / "current");
  }

  testing::TempFolder dir;
  fs::path prefix;
  fs::path root;
  int packs = 0;
};

TEST_F(InstallTreeTest, FindsOnlyAVersionedLayout) {
  EXPECT_EQ(tree().root, root);
  EXPECT_EQ(tree().running, "1.0.1");
  EXPECT_EQ(current_version(tree()), "1.0.1");
  EXPECT_EQ(tree().launcher(), root / "current" / "bin" / "talvio");
  // Start at login launches the prefix's launcher, which outlives versions.
  EXPECT_EQ(stable_launcher(tree()), prefix / "bin" / "talvio");
  fs::remove(prefix / "bin" / "talvio");
  EXPECT_EQ(stable_launcher(tree()), root / "current" / "bin" / "talvio");
  for (const fs::path& elsewhere : {fs::path("/usr/bin/talvio"), dir / "build" / "desktop" / "talvio",
                                    root / "versions" / "latest" / "bin" / "talvio"}) {
    EXPECT_FALSE(find_install_tree(elsewhere)) << elsewhere;
  }
}

TEST_F(InstallTreeTest, SwitchesCurrentAndKeepsThePreviousVersionUntilPruned) {
  auto installed = install_archive(tree(), "1.0.2", pack("new"));
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(current_version(tree()), "1.0.2");
  EXPECT_EQ(read_file(prefix / "bin" / "talvio"), program_bytes("new"));
  EXPECT_TRUE(fs::exists(root / "versions" / "1.0.1" / "bin" / "talvio"));
  // Nothing of the unpacking is left beside the versions.
  EXPECT_EQ(names_in(root / "versions"), (std::set<std::string>{"1.0.1", "1.0.2"}));

  // The new version's start prunes the old one.
  auto started = tree();
  started.running = "1.0.2";
  prune_versions(started);
  EXPECT_FALSE(fs::exists(root / "versions" / "1.0.1"));
  EXPECT_TRUE(fs::exists(root / "versions" / "1.0.2" / "bin" / "talvio"));
  // That the switch survives a power cut (files, versions/ and the root are
  // synced in that order) cannot be shown without cutting the power.
}

// What an interrupted earlier attempt left (its staging folder, a version
// folder the link never named) does not stop the next one: staging names are
// fresh each time, and a version folder neither current nor running gives way.
TEST_F(InstallTreeTest, LeftoversOfAnEarlierAttemptGiveWay) {
  fs::create_directories(root / "versions" / ".staging-1.0.2");
  add_program(root / "versions" / "1.0.2", "half");
  write_file(root / "versions" / "1.0.2" / "stale", "x");
  auto installed = install_archive(tree(), "1.0.2", pack("new"));
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(read_file(prefix / "bin" / "talvio"), program_bytes("new"));
  EXPECT_FALSE(fs::exists(root / "versions" / "1.0.2" / "stale"));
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
    EXPECT_EQ(read_file(tree().launcher()), program_bytes("old")) << c.name;
    EXPECT_EQ(names_in(root / "versions"), std::set<std::string>{"1.0.1"}) << c.name;
  }
}

TEST_F(InstallTreeTest, NeverInstallsAVersionTheTreeIsAlreadyPast) {
  add_program(root / "versions" / "1.0.3", "newer");
  struct Case {
    const char* name;
    std::string current;  // what "current" names
    std::string running;
    const char* error;  // null: installed
  };
  const Case cases[] = {
      {"another program installed a newer version", "versions/1.0.3", "1.0.1", "older than the installed version 1.0.3"},
      {"the running version is newer than current", "versions/1.0.1", "1.0.3", "not newer than the running version"},
      {"newer than both", "versions/1.0.1", "1.0.1", nullptr},
  };
  for (const auto& c : cases) {
    point_current_at(c.current);
    auto t = tree();
    t.running = c.running;
    auto installed = install_archive(t, "1.0.2", pack("new"));
    if (!c.error) {
      ASSERT_TRUE(installed.ok()) << c.name << ": " << installed.error();
      EXPECT_EQ(current_version(t), "1.0.2");
      continue;
    }
    ASSERT_FALSE(installed.ok()) << c.name;
    EXPECT_NE(installed.error().find(c.error), std::string::npos) << c.name << ": " << installed.error();
    EXPECT_EQ(fs::read_symlink(root / "current"), c.current) << c.name;
    EXPECT_FALSE(fs::exists(root / "versions" / "1.0.2")) << c.name;
  }
}

TEST_F(InstallTreeTest, PrunesOnlyWhatNeitherCurrentNorTheRunningProgramUses) {
  struct Case {
    const char* name;
    std::string current;  // the link's text
    std::string running;
    std::optional<std::string> current_version;
    std::set<std::string> left;
  };
  const auto elsewhere = (dir / "elsewhere" / "1.0.2").string();
  const std::set<std::string> all = {"1.0.0", "1.0.1", "1.0.2", ".staging-1.0.3-abcdef"};
  const Case cases[] = {
      {"plain", "versions/1.0.2", "1.0.2", "1.0.2", {"1.0.2"}},
      {"trailing slash", "versions/1.0.2/", "1.0.2", "1.0.2", {"1.0.2"}},
      {"dotted path", "./versions//1.0.2", "1.0.2", "1.0.2", {"1.0.2"}},
      {"running version is not current", "versions/1.0.0", "1.0.1", "1.0.0", {"1.0.0", "1.0.1"}},
      {"current names a missing folder", "versions/9.9.9", "1.0.1", std::nullopt, all},
      {"current leads out of the tree", elsewhere, "1.0.1", std::nullopt, all},
      {"current names no version", "versions", "1.0.1", std::nullopt, all},
  };
  fs::create_directories(dir / "elsewhere" / "1.0.2");
  for (const auto& c : cases) {
    for (const char* v : {"1.0.0", "1.0.1", "1.0.2"}) add_program(root / "versions" / v, v);
    fs::create_directories(root / "versions" / ".staging-1.0.3-abcdef");
    point_current_at(c.current);
    auto t = tree();
    t.running = c.running;
    EXPECT_EQ(current_version(t), c.current_version) << c.name;
    prune_versions(t);
    EXPECT_EQ(names_in(root / "versions"), c.left) << c.name;
  }
}

// Two programs (an old version started at login and the new one, say)
// install the same versions at the same time and prune after each: the
// lock lets exactly one install of each version through, and the other
// sees, under the lock, that the tree is already past it.
TEST_F(InstallTreeTest, TwoProgramsInstallingAndPruningAtOnceTakeTurns) {
  constexpr int kVersions = 12;
  std::vector<std::string> archives;
  for (int i = 0; i < kVersions; ++i) archives.push_back(pack("v" + std::to_string(i)));
  auto version = [](int i) { return "1.0." + std::to_string(i + 2); };
  auto run = [&](const fs::path& log) {
    std::ostringstream out;
    for (int i = 0; i < kVersions; ++i) {
      auto installed = install_archive(tree(), version(i), archives[i]);
      out << version(i) << ' ' << (installed.ok() ? "ok" : installed.error()) << '\n';
      prune_versions(tree());
    }
    write_file(log, out.str());
  };
  const fs::path child_log = dir / "child.log", parent_log = dir / "parent.log";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    run(child_log);
    ::_exit(0);
  }
  run(parent_log);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::map<std::string, int> ok;
  for (const auto& log : {child_log, parent_log}) {
    std::istringstream in(read_file(log));
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
      ++lines;
      const auto v = line.substr(0, line.find(' '));
      const auto result = line.substr(line.find(' ') + 1);
      if (result == "ok") {
        ++ok[v];
      } else {
        EXPECT_TRUE(result.find("already the current one") != std::string::npos ||
                    result.find("older than the installed version") != std::string::npos)
            << line;
      }
    }
    EXPECT_EQ(lines, kVersions);
  }
  for (int i = 0; i < kVersions; ++i) EXPECT_EQ(ok[version(i)], 1) << version(i);
  EXPECT_EQ(current_version(tree()), version(kVersions - 1));
  EXPECT_EQ(read_file(prefix / "bin" / "talvio"), program_bytes("v" + std::to_string(kVersions - 1)));
  prune_versions(tree());
  EXPECT_EQ(names_in(root / "versions"), (std::set<std::string>{"1.0.1", version(kVersions - 1)}));
}

}  // namespace
}  // namespace talvio::update
