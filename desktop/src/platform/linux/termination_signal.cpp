#include "platform/linux/termination_signal.hpp"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace talvio::platform::linux_desktop {
namespace {

// Both ends are non-blocking: a handler never waits on a full pipe (the
// bytes already there say the same), and draining stops when it is empty.
int wake_pipe[2] = {-1, -1};

extern "C" void on_termination(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

Result<std::unique_ptr<TerminationSignal>, std::string> TerminationSignal::install(std::function<void()> on_signal) {
  if (wake_pipe[0] >= 0) return err(std::string("the termination signal is handled already"));
  if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return err(std::string("pipe: ") + std::strerror(errno));
  std::unique_ptr<TerminationSignal> self(new TerminationSignal());
  self->on_signal_ = std::move(on_signal);
  self->notifier_ = new QSocketNotifier(wake_pipe[0], QSocketNotifier::Read);
  QObject::connect(self->notifier_, &QSocketNotifier::activated, [raw = self.get()] {
    char buf[64];
    bool signalled = false;
    while (::read(wake_pipe[0], buf, sizeof buf) > 0) signalled = true;
    if (signalled && raw->on_signal_) raw->on_signal_();
  });
  struct sigaction action {};
  action.sa_handler = on_termination;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // Ctrl+C in the terminal that started the program, and that terminal
  // closed, end it the same way as a request to terminate, unless the
  // program was started to ignore them (nohup, a background job of a
  // shell without job control).
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction before {};
    if (signal != SIGTERM && ::sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    if (::sigaction(signal, &action, nullptr) != 0) return err(std::string("sigaction: ") + std::strerror(errno));
  }
  return self;
}

TerminationSignal::~TerminationSignal() {
  // The handler stays (the pipe with it): a signal late in the way out
  // must still not end the process in the middle of it.
  delete notifier_;
}

}  // namespace talvio::platform::linux_desktop
