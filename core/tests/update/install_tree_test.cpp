#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "testing/update_fixtures.hpp"
#include "update/download_file.hpp"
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
  // `bytes` in a file of the test, held open as an install takes it.
  ArchiveFile held(const std::string& bytes) {
    const fs::path file = dir / ("archive-" + std::to_string(helds++) + ".tar.gz");
    write_file(file, bytes);
    return ArchiveFile::open(file).value();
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
  int helds = 0;
};

TEST_F(InstallTreeTest, FindsOnlyAVersionedLayout) {
  EXPECT_EQ(tree().root, root);
  EXPECT_EQ(tree().running, "1.0.1");
  EXPECT_EQ(current_version(tree()), "1.0.1");
  EXPECT_EQ(tree().launcher(), root / "current" / "bin" / "talvio");
  // Start at login launches the prefix's launcher when it leads through
  // "current" and so outlives versions; else the link through "current".
  // An entry that launches anything in versions/, or a link that leads
  // straight there, is written again.
  const fs::path launcher = prefix / "bin" / "talvio", through_current = root / "current" / "bin" / "talvio";
  const fs::path running = root / "versions" / "1.0.1" / "bin" / "talvio";
  struct Case {
    const char* name;
    std::optional<std::string> launcher_text;  // none: no prefix launcher
    fs::path stable;
    std::set<fs::path> repointed;  // of the entries below
  };
  const std::vector<fs::path> entries = {launcher, through_current, running,
                                         root / "versions" / "1.0.0" / "bin" / "talvio", "/usr/bin/talvio"};
  const Case cases[] = {
      {"installed", "../lib/talvio/current/bin/talvio", launcher,
       {through_current, running, root / "versions" / "1.0.0" / "bin" / "talvio"}},
      {"absolute", through_current.string(), launcher,
       {through_current, running, root / "versions" / "1.0.0" / "bin" / "talvio"}},
      {"straight into the running version", "../lib/talvio/versions/1.0.1/bin/talvio", through_current,
       {launcher, running, root / "versions" / "1.0.0" / "bin" / "talvio"}},
      {"no prefix launcher", std::nullopt, through_current, {running, root / "versions" / "1.0.0" / "bin" / "talvio"}},
  };
  for (const auto& c : cases) {
    fs::remove(launcher);
    if (c.launcher_text) fs::create_symlink(*c.launcher_text, launcher);
    EXPECT_EQ(stable_launcher(tree()), c.stable) << c.name;
    for (const auto& entry : entries) {
      EXPECT_EQ(launches_a_version_folder(tree(), entry), c.repointed.contains(entry)) << c.name << ": " << entry;
    }
  }
  for (const fs::path& elsewhere : {fs::path("/usr/bin/talvio"), dir / "build" / "desktop" / "talvio",
                                    root / "versions" / "latest" / "bin" / "talvio"}) {
    EXPECT_FALSE(find_install_tree(elsewhere)) << elsewhere;
  }
}

TEST_F(InstallTreeTest, SwitchesCurrentAndKeepsThePreviousVersionUntilPruned) {
  auto installed = install_archive(tree(), "1.0.2", held(pack("new")));
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(current_version(tree()), "1.0.2");
  EXPECT_EQ(read_file(prefix / "bin" / "talvio"), program_bytes("new"));
  EXPECT_TRUE(fs::exists(root / "versions" / "1.0.1" / "bin" / "talvio"));
  // Nothing of the unpacking is left beside the versions.
  EXPECT_EQ(names_in(root / "versions"), (std::set<std::string>{"1.0.1", "1.0.2"}));

  // The new version's start prunes the old one.
  auto started = tree();
  started.running = "1.0.2";
  EXPECT_TRUE(prune_versions(started).ok());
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
  auto installed = install_archive(tree(), "1.0.2", held(pack("new")));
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
    auto installed = install_archive(tree(), c.version, held(c.archive));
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
    auto installed = install_archive(t, "1.0.2", held(pack("new")));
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
    bool version_link = false;  // versions/1.0.3 is a link to 1.0.0
  };
  const auto elsewhere = (dir / "elsewhere" / "1.0.2").string();
  // Beside the versions: what an interrupted install and a download no
  // program holds any more left.
  const std::set<std::string> all = {"1.0.0", "1.0.1", "1.0.2", ".staging-1.0.3-abcdef",
                                     ".incoming-1.0.3-abcdef.tar.gz"};
  auto with_link = all;
  with_link.insert("1.0.3");
  const Case cases[] = {
      {"plain", "versions/1.0.2", "1.0.2", "1.0.2", {"1.0.2"}},
      {"trailing slash", "versions/1.0.2/", "1.0.2", "1.0.2", {"1.0.2"}},
      {"dotted path", "./versions//1.0.2", "1.0.2", "1.0.2", {"1.0.2"}},
      {"absolute path into the tree", (root / "versions" / "1.0.2").string(), "1.0.2", "1.0.2", {"1.0.2"}},
      {"running version is not current", "versions/1.0.0", "1.0.1", "1.0.0", {"1.0.0", "1.0.1"}},
      {"current names a missing folder", "versions/9.9.9", "1.0.1", std::nullopt, all},
      {"current leads out of the tree", elsewhere, "1.0.1", std::nullopt, all},
      {"current names no version", "versions", "1.0.1", std::nullopt, all},
      {"current climbs", "versions/../versions/1.0.2", "1.0.2", std::nullopt, all},
      // Resolved, the link names 1.0.0, and pruning by that would take the
      // entry "current" names away.
      {"current names a versions/ entry that is a link", "versions/1.0.3", "1.0.1", "1.0.3", with_link, true},
  };
  fs::create_directories(dir / "elsewhere" / "1.0.2");
  for (const auto& c : cases) {
    for (const char* v : {"1.0.0", "1.0.1", "1.0.2"}) add_program(root / "versions" / v, v);
    fs::create_directories(root / "versions" / ".staging-1.0.3-abcdef");
    write_file(root / "versions" / ".incoming-1.0.3-abcdef.tar.gz", "x");
    fs::remove(root / "versions" / "1.0.3");
    if (c.version_link) fs::create_directory_symlink("1.0.0", root / "versions" / "1.0.3");
    point_current_at(c.current);
    auto t = tree();
    t.running = c.running;
    EXPECT_EQ(current_version(t), c.current_version) << c.name;
    EXPECT_TRUE(prune_versions(t).ok()) << c.name;
    EXPECT_EQ(names_in(root / "versions"), c.left) << c.name;
  }
}

// Two programs (an old version started at login and the new one, say)
// install the same versions at the same time and prune after each: the
// lock lets exactly one install of each version through, and the other
// sees, under the lock, that the tree is already past it.
TEST_F(InstallTreeTest, TwoProgramsInstallingAndPruningAtOnceTakeTurns) {
  constexpr int kVersions = 12;
  std::vector<fs::path> archives;
  for (int i = 0; i < kVersions; ++i) {
    archives.push_back(dir / ("v" + std::to_string(i) + ".tar.gz"));
    write_file(archives.back(), pack("v" + std::to_string(i)));
  }
  auto version = [](int i) { return "1.0." + std::to_string(i + 2); };
  auto run = [&](const fs::path& log) {
    std::ostringstream out;
    for (int i = 0; i < kVersions; ++i) {
      // Each program opens the archive itself.
      auto installed = install_archive(tree(), version(i), *ArchiveFile::open(archives[i]));
      out << version(i) << ' ' << (installed.ok() ? "ok" : installed.error()) << '\n';
      EXPECT_TRUE(prune_versions(tree()).ok());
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
  EXPECT_TRUE(prune_versions(tree()).ok());
  EXPECT_EQ(names_in(root / "versions"), (std::set<std::string>{"1.0.1", version(kVersions - 1)}));
}

// Whatever lies where the lock file belongs, nothing is created or locked
// through it: an install and a prune say what is wrong and change nothing.
TEST_F(InstallTreeTest, TheLockFileIsARegularFileOrNothingChanges) {
  const fs::path lock = root / ".install-lock", target = dir / "lock-target";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a dangling link", [&] { fs::create_symlink(target, lock); }},
      {"a link to a file", [&] {
         write_file(dir / "other-file", "");
         fs::create_symlink(dir / "other-file", lock);
       }},
      {"a folder", [&] { fs::create_directory(lock); }},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0); }},
  };
  const auto archive = pack("new");
  for (const auto& c : cases) {
    c.make();
    add_program(root / "versions" / "1.0.0", "leftover");
    auto installed = install_archive(tree(), "1.0.2", held(archive));
    ASSERT_FALSE(installed.ok()) << c.name;
    EXPECT_NE(installed.error().find(lock.string()), std::string::npos) << c.name << ": " << installed.error();
    EXPECT_NE(installed.error().find("the tree's lock file"), std::string::npos) << c.name << ": " << installed.error();
    auto pruned = prune_versions(tree());
    ASSERT_FALSE(pruned.ok()) << c.name;
    EXPECT_NE(pruned.error().find("the tree's lock file"), std::string::npos) << c.name << ": " << pruned.error();
    EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << c.name;
    EXPECT_EQ(current_version(tree()), "1.0.1") << c.name;
    EXPECT_EQ(names_in(root / "versions"), (std::set<std::string>{"1.0.0", "1.0.1"})) << c.name;
    fs::remove(lock);
  }
  auto installed = install_archive(tree(), "1.0.2", held(archive));
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
}

// Another program that holds the tree's lock and never lets go: an install
// gives up after its wait and says so, a prune leaves everything for the
// next start.
TEST_F(InstallTreeTest, AnInstallWaitsForAnotherProgramOnlySoLong) {
  const int other = ::open((root / ".install-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  add_program(root / "versions" / "1.0.0", "leftover");
  auto t = tree();
  t.lock_wait = std::chrono::milliseconds(200);
  auto installed = install_archive(t, "1.0.2", held(pack("new")));
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(),
            "could not install version 1.0.2: another program is changing the installation in " + root.string());
  EXPECT_TRUE(prune_versions(t).ok());
  EXPECT_EQ(names_in(root / "versions"), (std::set<std::string>{"1.0.0", "1.0.1"}));
  EXPECT_EQ(current_version(t), "1.0.1");
  ::close(other);
  installed = install_archive(t, "1.0.2", held(pack("new")));
  EXPECT_TRUE(installed.ok()) << installed.error();
}

// A download kept to install survives another program's prune (one that
// started meanwhile) until it is installed or dropped; one no program
// holds any more goes.
TEST_F(InstallTreeTest, AKeptDownloadOutlivesAnotherProgramsPrune) {
  fs::path path;
  {
    auto incoming = IncomingFile::create(tree(), "1.0.2");
    ASSERT_TRUE(incoming.ok()) << incoming.error();
    path = incoming->path();
    EXPECT_TRUE(path.filename().string().starts_with(".incoming-1.0.2-")) << path;
    write_file(path, pack("new"));
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) ::_exit(prune_versions(tree()).ok() ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(fs::exists(path));
    auto installed = install_archive(tree(), "1.0.2", *ArchiveFile::open(path));
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(read_file(prefix / "bin" / "talvio"), program_bytes("new"));
  }
  // Dropped: the file went with its holder.
  EXPECT_FALSE(fs::exists(path));
  write_file(root / "versions" / ".incoming-1.0.3-abcdef.tar.gz", "left by a program that ended");
  auto started = tree();
  started.running = "1.0.2";
  EXPECT_TRUE(prune_versions(started).ok());
  EXPECT_EQ(names_in(root / "versions"), std::set<std::string>{"1.0.2"});
}

// The pids of the processes whose parent is `parent` and whose name is `name`.
std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && stat.substr(open + 1, close - open - 1) == name) found.push_back(std::stoi(pid));
  }
  return found;
}

// Whether `pid` has ended (gone, or a zombie no one reaped yet).
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.size() < close + 3 || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

// The installer is killed while tar unpacks for it: tar ends with it rather
// than go on writing into the tree. tar is stopped once seen, so that it
// cannot end by finishing its work.
TEST_F(InstallTreeTest, TarEndsWithTheProgramThatStartedIt) {
  // 64 MiB of zeros take tar a while to list and unpack.
  const fs::path src = dir / "large";
  add_program(src, "new");
  { std::ofstream(src / "zeros").close(); }
  fs::resize_file(src / "zeros", 64u << 20);
  const fs::path archive = dir / "large.tar.gz";
  run_tool("tar -czf " + quoted(archive) + " -C " + quoted(src) + " .");
  pid_t tar = 0;
  // Should the installer get through before tar is seen, it is tried again.
  for (int attempt = 0; attempt < 5 && tar == 0; ++attempt) {
    fs::remove_all(root / "versions" / "1.0.2");
    point_current_at("versions/1.0.1");
    const pid_t installer = ::fork();
    ASSERT_GE(installer, 0);
    if (installer == 0) ::_exit(install_archive(tree(), "1.0.2", *ArchiveFile::open(archive)).ok() ? 0 : 1);
    for (;;) {
      if (auto seen = children_named(installer, "tar"); !seen.empty()) {
        tar = seen.front();
        ::kill(tar, SIGSTOP);
        break;
      }
      int status = 0;
      if (::waitpid(installer, &status, WNOHANG) == installer) break;  // done before tar was seen
    }
    if (tar == 0) continue;
    ::kill(installer, SIGKILL);
    ASSERT_EQ(::waitpid(installer, nullptr, 0), installer);
  }
  ASSERT_NE(tar, 0) << "tar was never seen running";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ended(tar) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool tar_ended = ended(tar);
  if (!tar_ended) ::kill(tar, SIGKILL);
  EXPECT_TRUE(tar_ended) << "tar outlived the program that started it";
  EXPECT_EQ(current_version(tree()), "1.0.1");
}

}  // namespace
}  // namespace talvio::update
