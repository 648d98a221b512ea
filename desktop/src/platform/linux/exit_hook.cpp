#include "platform/linux/exit_hook.hpp"

#include <openssl/crypto.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

namespace talvio::platform::linux_desktop {
namespace {

// Never destroyed: it is called while the statics are about to go.
std::function<void(int)>* hook = nullptr;

extern "C" void on_process_exit(int status, void*) {
  if (hook && *hook) (*hook)(status);
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace

Status<std::string> install_exit_hook(std::function<void(int status)> wind_up) {
  if (hook) return err(std::string("the exit hook is installed already"));
  hook = new std::function<void(int)>(std::move(wind_up));
  // Exit handlers run in the reverse order of their registration, so one a
  // library registers when it is first used runs before ours: OpenSSL's
  // clean-up would free the locks that sealing the kept recordings needs.
  // Started here without a handler of its own (the process never runs it
  // anyway: every way out of ours ends with _exit), or already started
  // earlier, in which case its handler runs after ours.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  if (::on_exit(on_process_exit, nullptr) != 0) return err(std::string("on_exit refused the handler"));
  return {};
}

}  // namespace talvio::platform::linux_desktop
