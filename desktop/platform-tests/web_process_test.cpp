// Where the web engine starts its helpers from: our launcher beside the
// program, which runs the engine's own helper program or the one the user
// named; a value handed down by the program an update replaced (whose
// folder goes away) is not taken for the user's. The programs this one
// starts get none of that routing, and the user's own value back.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/web_process.hpp"

namespace talvio::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPath = "QTWEBENGINEPROCESS_PATH";
constexpr const char* kHelper = kWebProcessHelperVariable;
constexpr const char* kMark = "TALVIO_WEB_PROCESS_ROUTED";

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// What `entries` ("NAME=value") hold for `name`.
std::optional<std::string> entry(const std::vector<std::string>& entries, const std::string& name) {
  std::optional<std::string> found;
  for (const auto& e : entries) {
    if (e.rfind(name + "=", 0) == 0) {
      EXPECT_FALSE(found) << name << " is given twice";
      found = e.substr(name.size() + 1);
    }
  }
  return found;
}

void make_program(const fs::path& file, const std::string& text) {
  std::ofstream(file) << text;
  fs::permissions(file, fs::perms::owner_all);
}

// A program's folder: the program, the launcher beside it when asked, and a
// helper program of the user's.
struct Folder {
  explicit Folder(bool with_launcher) {
    char name[] = "/tmp/talvio-web-process-XXXXXX";
    root = ::mkdtemp(name);
    std::ofstream(root / "talvio") << "";
    if (with_launcher) make_program(launcher(), "");
    make_program(users_helper(), "");
  }
  ~Folder() { fs::remove_all(root); }
  fs::path launcher() const { return root / kWebProcessLauncher; }
  fs::path users_helper() const { return root / "QtWebEngineProcess"; }
  fs::path root;
};

// Keeps the test program's own routing variables across a test.
class SavedEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {kPath, kHelper, kMark}) saved_.emplace_back(name, env(name));
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) set_env(name, value);
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

struct Case {
  const char* name;
  bool launcher_beside;
  // What the environment holds before: the helper path, the mark an
  // earlier version set, and our variable for the launcher. The text
  // "<ours>" stands for the launcher beside this program, "<old>" for one
  // an earlier program set, "<user's>" for the user's helper program.
  std::optional<std::string> path_before;
  std::optional<std::string> mark_before;
  std::optional<std::string> helper_before;
  // What it holds after, whether our launcher was chosen, and what the
  // programs this one starts get as the helper path.
  std::optional<std::string> path_after;
  std::optional<std::string> helper_after;
  bool routed;
  std::optional<std::string> children_get;
};

const std::optional<std::string> kNone;

const Case kCases[] = {
    {"unset: ours", true, kNone, kNone, kNone, "<ours>", kNone, true, kNone},
    {"empty: ours, the empty value back for children", true, "", kNone, kNone, "<ours>", kNone, true, ""},
    {"the user's helper runs through ours", true, "<user's>", kNone, kNone, "<ours>", "<user's>", true, "<user's>"},
    {"the user's helper beside a stale mark", true, "<user's>", "<old>", kNone, "<ours>", "<user's>", true,
     "<user's>"},
    {"the replaced program's value gives way to ours", true, "<old>", "<old>", kNone, "<ours>", kNone, true, kNone},
    {"a helper variable handed down chooses nothing", true, kNone, kNone, "/tmp/elsewhere/helper", "<ours>", kNone,
     true, kNone},
    {"a user's helper that is missing is left to the engine", true, "/tmp/talvio-gone/QtWebEngineProcess", kNone,
     kNone, "/tmp/talvio-gone/QtWebEngineProcess", kNone, false, "/tmp/talvio-gone/QtWebEngineProcess"},
    {"no launcher beside: the engine finds its helper", false, kNone, kNone, kNone, kNone, kNone, false, kNone},
    {"no launcher beside: the user's helper as it is", false, "<user's>", kNone, kNone, "<user's>", kNone, false,
     "<user's>"},
    {"no launcher beside: the replaced program's value goes too", false, "<old>", "<old>", kNone, kNone, kNone, false,
     kNone},
};

class RouteWebProcesses : public SavedEnvironment, public ::testing::WithParamInterface<Case> {};

TEST_P(RouteWebProcesses, ChoosesTheHelperProgramAndWhatChildrenGet) {
  const Case& c = GetParam();
  Folder folder(c.launcher_beside);
  const std::string ours = folder.launcher().string();
  const std::string users = folder.users_helper().string();
  const std::string old = "/tmp/talvio-gone/versions/0.9.0/bin/talvio-web-process";
  auto expand = [&](const std::optional<std::string>& value) -> std::optional<std::string> {
    if (!value) return value;
    if (*value == "<ours>") return ours;
    if (*value == "<old>") return old;
    if (*value == "<user's>") return users;
    return value;
  };
  set_env(kPath, expand(c.path_before));
  set_env(kMark, expand(c.mark_before));
  set_env(kHelper, expand(c.helper_before));
  ::setenv("TALVIO_TEST_UNRELATED", "kept as it is", 1);

  const std::string routed = route_web_processes(folder.root / "talvio");

  EXPECT_EQ(routed, c.routed ? ours : std::string());
  EXPECT_EQ(env(kPath), expand(c.path_after));
  EXPECT_EQ(env(kHelper), expand(c.helper_after));
  EXPECT_EQ(env(kMark), std::nullopt);

  const auto children = environment_for_children();
  EXPECT_EQ(entry(children, kPath), expand(c.children_get));
  EXPECT_EQ(entry(children, kHelper), std::nullopt);
  EXPECT_EQ(entry(children, kMark), std::nullopt);
  EXPECT_EQ(entry(children, "TALVIO_TEST_UNRELATED"), "kept as it is");
  // Everything else as this program has it.
  std::vector<std::string> own;
  for (char** e = environ; *e; ++e) {
    const std::string text(*e);
    if (!entry({text}, kPath) && !entry({text}, kHelper)) own.push_back(text);
  }
  std::vector<std::string> rest;
  std::copy_if(children.begin(), children.end(), std::back_inserter(rest),
               [](const std::string& e) { return !entry({e}, kPath); });
  EXPECT_EQ(rest, own);
  ::unsetenv("TALVIO_TEST_UNRELATED");
}

INSTANTIATE_TEST_SUITE_P(Cases, RouteWebProcesses, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p) {
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

// The program is found through a link to it (the install tree's bin/talvio
// leads through `current` into a version folder): the launcher is the one
// beside the program itself.
TEST_F(SavedEnvironment, FindsTheLauncherBesideTheRealProgram) {
  ::unsetenv(kPath);
  ::unsetenv(kMark);
  Folder folder(true);
  const fs::path link = folder.root / "link-to-talvio";
  fs::create_symlink(folder.root / "talvio", link);
  fs::create_directory(folder.root / "elsewhere");
  const fs::path far_link = folder.root / "elsewhere" / "talvio";
  fs::create_symlink(link, far_link);
  EXPECT_EQ(route_web_processes(far_link), folder.launcher().string());
}

// The launcher itself, as the engine starts it: it becomes the helper
// program it is told of, with the engine's arguments, in a process group
// of its own, and hands our variable on to nothing.
TEST(WebProcessLauncher, BecomesTheNamedHelperInAGroupOfItsOwn) {
  Folder folder(false);
  const fs::path record = folder.root / "record";
  // Writes down its name, its arguments, its process and group, and what
  // it was given of our variable.
  make_program(folder.users_helper(), "#!/bin/sh\n"
                                      "{ echo \"$0\"; echo \"$*\"; echo $$; cut -d' ' -f5 /proc/$$/stat;\n"
                                      "  echo \"${" + std::string(kHelper) + "-unset}\"; } > '" +
                                          record.string() + "'\n");
  const std::string assignment = std::string(kHelper) + "=" + folder.users_helper().string();
  std::vector<std::string> environment{assignment, "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = TALVIO_WEB_PROCESS_LAUNCHER;
  std::string type = "--type=renderer";
  std::string spaced = "--lang=en two";
  char* argv[] = {program.data(), type.data(), spaced.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::ifstream in(record);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], folder.users_helper().string());
  EXPECT_EQ(lines[1], "--type=renderer --lang=en two");
  // The same process (the engine knows its helper by its id), leading a
  // group of its own, not this test's.
  EXPECT_EQ(lines[2], std::to_string(pid));
  EXPECT_EQ(lines[3], std::to_string(pid));
  EXPECT_NE(lines[3], std::to_string(::getpgrp()));
  EXPECT_EQ(lines[4], "unset");
}

}  // namespace
}  // namespace talvio::platform::linux_desktop
