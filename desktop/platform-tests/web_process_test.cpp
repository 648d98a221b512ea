// Where the web engine starts its helpers from: our launcher beside the
// program, unless the user named a helper program of their own; a value
// handed down by the program an update replaced (whose folder goes away)
// is not taken for the user's.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/linux/web_process.hpp"

namespace talvio::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPath = "QTWEBENGINEPROCESS_PATH";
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

// A program's folder: the program, and the launcher beside it when asked.
struct Folder {
  explicit Folder(bool with_launcher) {
    char name[] = "/tmp/talvio-web-process-XXXXXX";
    root = ::mkdtemp(name);
    std::ofstream(root / "talvio") << "";
    if (with_launcher) {
      std::ofstream(root / kWebProcessLauncher) << "";
      fs::permissions(root / kWebProcessLauncher, fs::perms::owner_all);
    }
  }
  ~Folder() { fs::remove_all(root); }
  fs::path launcher() const { return root / kWebProcessLauncher; }
  fs::path root;
};

struct Case {
  const char* name;
  bool launcher_beside;
  // What the environment holds before: the helper path and the mark. The
  // text "<ours>" stands for the launcher beside this program, "<old>" for
  // one an earlier program set.
  std::optional<std::string> path_before;
  std::optional<std::string> mark_before;
  // What it holds after, and whether our launcher was chosen.
  std::optional<std::string> path_after;
  bool routed;
};

const Case kCases[] = {
    {"unset: ours", true, std::nullopt, std::nullopt, "<ours>", true},
    {"empty: ours", true, "", std::nullopt, "<ours>", true},
    {"the user's value is kept", true, "/opt/qt/QtWebEngineProcess", std::nullopt, "/opt/qt/QtWebEngineProcess",
     false},
    {"the user's value is kept beside a stale mark", true, "/opt/qt/QtWebEngineProcess", "<old>",
     "/opt/qt/QtWebEngineProcess", false},
    {"the replaced program's value gives way to ours", true, "<old>", "<old>", "<ours>", true},
    {"no launcher beside: the engine finds its helper", false, std::nullopt, std::nullopt, std::nullopt, false},
    {"no launcher beside: the replaced program's value goes too", false, "<old>", "<old>", std::nullopt, false},
};

class RouteWebProcesses : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    saved_path_ = env(kPath);
    saved_mark_ = env(kMark);
  }
  void TearDown() override {
    set_env(kPath, saved_path_);
    set_env(kMark, saved_mark_);
  }

 private:
  std::optional<std::string> saved_path_;
  std::optional<std::string> saved_mark_;
};

TEST_P(RouteWebProcesses, ChoosesTheHelperProgram) {
  const Case& c = GetParam();
  Folder folder(c.launcher_beside);
  const std::string ours = folder.launcher().string();
  const std::string old = "/tmp/talvio-gone/versions/0.9.0/bin/talvio-web-process";
  auto expand = [&](const std::optional<std::string>& value) -> std::optional<std::string> {
    if (!value) return value;
    if (*value == "<ours>") return ours;
    if (*value == "<old>") return old;
    return value;
  };
  set_env(kPath, expand(c.path_before));
  set_env(kMark, expand(c.mark_before));

  const std::string routed = route_web_processes(folder.root / "talvio");

  EXPECT_EQ(routed, c.routed ? ours : std::string());
  EXPECT_EQ(env(kPath), expand(c.path_after));
  // The mark names our value for the programs this one starts, and only it.
  EXPECT_EQ(env(kMark), c.routed ? std::optional<std::string>(ours) : std::nullopt);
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
TEST(RouteWebProcessesThroughLink, FindsTheLauncherBesideTheRealProgram) {
  const auto saved_path = env(kPath);
  const auto saved_mark = env(kMark);
  ::unsetenv(kPath);
  ::unsetenv(kMark);
  Folder folder(true);
  const fs::path link = folder.root / "link-to-talvio";
  fs::create_symlink(folder.root / "talvio", link);
  fs::create_directory(folder.root / "elsewhere");
  const fs::path far_link = folder.root / "elsewhere" / "talvio";
  fs::create_symlink(link, far_link);
  EXPECT_EQ(route_web_processes(far_link), folder.launcher().string());
  set_env(kPath, saved_path);
  set_env(kMark, saved_mark);
}

}  // namespace
}  // namespace talvio::platform::linux_desktop
