// The URL opener with stand-ins for xdg-open first on PATH: one that ends
// well, fails, is killed, runs on (as a browser it started would), or is
// not there at all. Only a failure shown within the watch is one; the
// error names the address.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/linux/xdg_opener.hpp"

namespace talvio::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAddress = "https://example.invalid/keys?for=a%20b";

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class XdgOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("talvio-opener-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // An xdg-open that writes down what it was given, then does `then`.
  void opener_that(const std::string& then) {
    const fs::path script = dir_ / "bin" / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir_ / "args").string() << "'\n" << then << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  std::string given() { return slurp(dir_ / "args"); }

  fs::path dir_;
  std::string old_path_;
};

TEST_F(XdgOpenerTest, AFailureShownAtOnceIsAnErrorNamingTheAddress) {
  struct Case {
    const char* what;
    const char* then;
    const char* error;  // empty: opened
  };
  const std::string cannot = std::string("no application could open ") + kAddress + ": xdg-open ";
  const Case cases[] = {
      {"it hands the address on and ends", "exit 0", ""},
      {"it finds no way to open it", "exit 3", "ended with status 3 (it found no application to open it with)"},
      {"its application fails", "exit 4", "ended with status 4 (the application it chose failed)"},
      {"it ends with a status of its own", "exit 9", "ended with status 9"},
      {"it is killed", "kill -KILL $$", "was ended by signal 9 (Killed)"},
  };
  // A watch far longer than any of them takes: each is seen as it ends.
  XdgOpener opener(std::chrono::minutes(5));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    opener_that(c.then);
    auto opened = opener.open_url(kAddress);
    if (*c.error == '\0') {
      EXPECT_TRUE(opened.ok()) << opened.error();
    } else {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error(), cannot + c.error);
    }
    EXPECT_EQ(given(), std::string(kAddress) + "\n");
  }
}

TEST_F(XdgOpenerTest, OneStillRunningAfterTheWatchHasOpenedIt) {
  // As xdg-open runs on as the browser it started; it says who it is
  // through a FIFO once it runs, which may be after the watch.
  const fs::path fifo = dir_ / "pid";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int said = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(said, 0);
  opener_that("echo $$ > '" + fifo.string() + "'\nexec sleep 600");
  XdgOpener opener(std::chrono::milliseconds(50));
  auto opened = opener.open_url(kAddress);
  EXPECT_TRUE(opened.ok()) << opened.error();
  // Until a writer came and went, the FIFO's reading end shows nothing.
  std::string pid;
  for (;;) {
    pollfd p{said, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    char buf[32];
    const ssize_t n = ::read(said, buf, sizeof buf);
    if (n <= 0) break;
    pid.append(buf, static_cast<std::size_t>(n));
  }
  ::close(said);
  ASSERT_FALSE(pid.empty()) << "the stand-in never ran";
  EXPECT_EQ(::kill(std::stoi(pid), SIGKILL), 0) << "it did not run on";
}

TEST_F(XdgOpenerTest, NoXdgOpenAndNoAddressAreNamed) {
  ::setenv("PATH", (dir_ / "bin").string().c_str(), 1);
  XdgOpener opener;
  auto opened = opener.open_url(kAddress);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), std::string("no application could open ") + kAddress + ": there is no xdg-open");
  opened = opener.open_url("keys");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "not an address: keys");
}

}  // namespace
}  // namespace talvio::platform::linux_desktop
