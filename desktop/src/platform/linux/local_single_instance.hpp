// One instance per user over a lock file and a local socket, both in the
// user's private runtime folder ($XDG_RUNTIME_DIR, else a folder of mode
// 0700 of the user's own in the temporary folder). The holder of the lock
// listens; a later launch connects, checks that the listener is of its own
// user, sends its arguments and working folder as one JSON line and ends.
// The listener accepts only peers of its own user, bounded messages, a few
// connections at once and none that idles.
#pragma once

#include <QObject>

#include <functional>
#include <memory>

#include "platform/single_instance.hpp"

class QLocalServer;
class QLockFile;

namespace talvio::platform::linux_desktop {

class LocalSingleInstance : public SingleInstance {
 public:
  LocalSingleInstance();
  ~LocalSingleInstance() override;

  Result<Role, std::string> acquire(const Launch& self, std::function<void(Launch)> on_second) override;
  void release() override;

 private:
  Status<std::string> hand_over(const Launch& self);
  void accept_one();

  std::unique_ptr<QLockFile> lock_;
  std::unique_ptr<QLocalServer> server_;
  std::function<void(Launch)> on_second_;
  int open_connections_ = 0;
};

// The JSON line a later launch sends, and its reading (false for anything
// that is not exactly such a line).
std::string launch_message(const Launch& launch);
bool read_launch_message(const std::string& line, Launch& out);

}  // namespace talvio::platform::linux_desktop
