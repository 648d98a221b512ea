// The test session's PulseAudio daemon (scripts/env/pulse.sh) as a test
// drives it: killed, restarted with the same configuration and socket,
// frozen (SIGSTOP) and thawed. Tests that do this must not run beside
// others that use the daemon.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace talvio::testing {

class TestPulseDaemon {
 public:
  // The folder pulse.sh made; empty outside a test session.
  static std::string dir() {
    const char* d = std::getenv("TALVIO_PA_DIR");
    return d ? d : "";
  }
  static bool available() { return !dir().empty() && std::ifstream(dir() + "/start.sh").good(); }

  // The daemon running now (a restart changes it).
  static pid_t pid() {
    std::ifstream in(dir() + "/pid");
    long p = 0;
    in >> p;
    return static_cast<pid_t>(p);
  }

  // Kills it hard, as a crash would, and waits (at most 30 s) until it is
  // gone and its socket refuses connections: the main thread of a killed
  // daemon is a zombie while its other threads still hold the socket, and a
  // client connecting then is accepted into the queue and cut off.
  static bool kill_hard() {
    const pid_t p = pid();
    if (p <= 0 || ::kill(p, SIGKILL) != 0) return false;
    for (int i = 0; i < 3000; ++i) {
      if (gone(p) && refuses()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Starts it again and waits until it answers.
  static bool start() { return std::system(("\"" + dir() + "/start.sh\"").c_str()) == 0; }

  static bool answers() { return std::system("pactl info >/dev/null 2>&1") == 0; }

  static void freeze() { ::kill(pid(), SIGSTOP); }
  static void thaw() { ::kill(pid(), SIGCONT); }

 private:
  // Nothing listens at the daemon's socket any more.
  static bool refuses() {
    const std::string path = dir() + "/xdg/native";
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    if (path.size() >= sizeof(to.sun_path)) return true;
    std::memcpy(to.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool refused = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0 &&
                         (errno == ECONNREFUSED || errno == ENOENT);
    ::close(fd);
    return refused;
  }

  // Ended, or a zombie nobody reaped yet (it is not our child).
  static bool gone(pid_t p) {
    std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  }
};

// Leaves the daemon running and unfrozen whatever the test did.
struct PulseDaemonRestorer {
  ~PulseDaemonRestorer() {
    TestPulseDaemon::thaw();
    if (!TestPulseDaemon::answers()) TestPulseDaemon::start();
  }
};

}  // namespace talvio::testing
