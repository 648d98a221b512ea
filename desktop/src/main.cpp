// The program's entry: registers the platform facilities in their order,
// builds the application context on its own thread (8 MiB stack), starts
// Qt with the hidden window "main", runs the set-up step once the event
// loop is ready, and ends with the event loop's exit code.
//
// Exit codes: 0 after the tray's "quit", SIGTERM, SIGINT or SIGHUP (and for
// a second launch that handed over to the running instance); 1 when the
// application cannot be built or started, when its display goes away, and
// when a recording or the fields' texts could not be kept at the end (the
// log names them: texts whose write failed, and the texts typed last when
// the page did not write them in time);
// 101 when the context cannot be created or the set-up step fails.
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QIcon>
#include <QTimer>

#include <malloc.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "commands/dictation.hpp"
#include "commands/wind_up.hpp"
#include "framework/bridge.hpp"
#include "framework/main_window.hpp"
#include "framework/page_files.hpp"
#include "framework/page_scheme.hpp"
#include "framework/qt_messages.hpp"
#include "app/app.hpp"
#include "app/app_info.hpp"
#include "common/diagnostics.hpp"
#include "app/main_window.hpp"
#include "services/services.hpp"
#include "wiring/setup.hpp"
#include "platform/linux/exit_hook.hpp"
#include "platform/linux/x_io_error.hpp"
#include "platform/linux/local_single_instance.hpp"
#include "platform/linux/predecessor.hpp"
#include "platform/linux/qt_basics.hpp"
#include "platform/linux/qt_tray.hpp"
#include "platform/linux/termination_signal.hpp"
#include "platform/linux/web_process.hpp"
#include "platform/linux/x11_global_shortcut.hpp"
#include "platform/linux/xdg_opener.hpp"
#include "platform/linux/xdg_autostart.hpp"
#include "runtime/runtime.hpp"
#include "update/install_tree.hpp"

namespace {

using namespace talvio;
namespace linux_desktop = talvio::platform::linux_desktop;

constexpr std::size_t kContextStack = 8u * 1024u * 1024u;
constexpr int kLargeBuffer = 1024 * 1024;

struct ContextJob {
  framework::PageFiles page;
  std::string failure;
  bool ok = false;
};

void* build_context_thread(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  try {
    job->page = framework::build_context();
    job->ok = true;
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

// Builds the context on a thread of its own with a fixed 8 MiB stack; ends
// the process with 101 when that thread cannot start or the building fails.
framework::PageFiles build_context_on_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int started = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (started != 0) {
    desktop::log_line(std::string("unable to create thread with 8MiB stack: ") + std::strerror(started));
    std::exit(101);
  }
  pthread_setname_np(thread, "talvio-context");
  pthread_join(thread, nullptr);
  if (!job.ok) {
    desktop::log_line("the generated application context failed during its creation: " + job.failure);
    std::exit(101);
  }
  return std::move(job.page);
}

// Qt aborts the process when it cannot reach the display; find that out
// first so the failure is a clean exit 1 with one line. The probe's
// connection stays open until Qt has its own: when it is the display's only
// client, closing it would make the X server reset itself, and Qt's
// connection would wait for that.
class DisplayProbe {
 public:
  DisplayProbe() = default;
  DisplayProbe(const DisplayProbe&) = delete;
  DisplayProbe& operator=(const DisplayProbe&) = delete;
  ~DisplayProbe() { close(); }

  bool reachable(std::string& why) {
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (!platform.isEmpty() && !platform.startsWith("xcb")) return true;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
      if (platform.isEmpty() && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) return true;
      why = "no display: DISPLAY is not set";
      return false;
    }
    connection_ = xcb_connect(display, nullptr);
    const bool ok = connection_ && !xcb_connection_has_error(connection_);
    if (!ok) {
      close();
      why = std::string("cannot open display ") + display;
    }
    return ok;
  }

  void close() {
    if (connection_) xcb_disconnect(connection_);
    connection_ = nullptr;
  }

 private:
  xcb_connection_t* connection_ = nullptr;
};

// How long the program's end waits for the page to write its texts.
constexpr std::chrono::seconds kTextsWait{2};
// How long after a write of the texts lands the one the page held behind it
// is still expected.
constexpr std::chrono::milliseconds kTextsGap{500};

// The program ends while its page lives: the page writes its texts first
// (a change made a moment ago is not on disk yet), within a short bound.
// The event loop has returned already; the wait serves the page's channel
// until the write arrives, or until the page's render process is gone (it
// can write nothing more then). A write the back-end already has in hand
// is waited for past both, up to the end's deadline.
//
// It drives the event dispatcher itself rather than a nested QEventLoop: a
// second request to end while it waits (a closed terminal sends SIGHUP
// twice, from the kernel and from the shell; a SIGINT after a SIGTERM)
// calls QCoreApplication::exit() once more, and from then on every
// QEventLoop::exec() on this thread returns at once, unserved, so the page
// could never answer.
void let_the_page_write_its_texts(desktop::AppHandle& handle, framework::MainWindow& window,
                                  desktop::commands::EndDeadline deadline) {
  namespace commands = desktop::commands;
  // A page that dies from here on stays dead, and the wind-up that follows
  // takes what it left.
  window.program_ending();
  // A page whose process ended before now has been replaced already: no
  // document of the page shown has connected.
  if (!handle.documents().has_document()) return;
  auto services = handle.services();
  if (!services) return;
  desktop::TextsKeeper& texts = services->texts(handle);
  const auto until = std::min(deadline, commands::EndClock::now() + kTextsWait);
  QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
  if (!dispatcher) return;
  // The connection and the timer end with the wait.
  QObject waiting;
  bool page_gone = false;
  QObject::connect(&window, &framework::MainWindow::renderProcessEnded, &waiting, [&page_gone] { page_gone = true; });
  QTimer bound(&waiting);
  bound.setSingleShot(true);
  bound.setTimerType(Qt::PreciseTimer);
  // Called from a worker; the dispatcher lives as long as the process.
  texts.on_written([dispatcher] { dispatcher->wakeUp(); });
  const std::uint64_t request = texts.request_write();
  bool told = false;
  while (!texts.written_for(request)) {
    const auto now = commands::EndClock::now();
    // A write the back-end has in hand needs only the credential store and
    // the disk now, not the page: it is waited for up to the end's own
    // deadline (and the one the page holds behind it, sent as it lands).
    const bool in_hand = texts.write_in_hand();
    const bool coming = texts.writes_coming(kTextsGap);
    if (now >= deadline) {
      desktop::log_line(in_hand ? "the page's texts were still being written at the end's deadline"
                                : "the page did not write its texts in time");
      break;
    }
    if (page_gone && !in_hand) {
      desktop::log_line("the page ended before it wrote its texts");
      break;
    }
    if (now >= until && !coming) {
      desktop::log_line("the page did not write its texts in time");
      break;
    }
    if ((now >= until || page_gone) && !told) {
      desktop::log_line("the page's texts are still being written; waiting for them");
      told = true;
    }
    // Wakes the wait at its bound; while a write is coming, often enough to
    // see the gap behind the latest landing pass.
    const auto bound_at = coming ? std::min(deadline, now + kTextsGap) : until;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bound_at - now);
    if (!bound.isActive()) bound.start(static_cast<int>(std::max<std::int64_t>(1, left.count())));
    dispatcher->processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  texts.on_written(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // OpenSSL is started here, before anything can use it, without an exit
  // handler of its own: one registered by its first use (by the transfers'
  // or the decoder's libraries, say) would run before the program's own
  // wind-up (exit handlers run in the reverse order of their registration),
  // and its clean-up frees the locks that sealing what is kept at the end
  // needs. The first start decides; later ones change nothing.
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) {
    desktop::log_line("the app could not start: the cipher library could not be started");
    return 1;
  }
  // A restart after an update: the program being replaced is still on its
  // way out (its recording kept, its web profile written out).
  linux_desktop::wait_for_predecessor(std::chrono::seconds(60));
  // Long recordings and opened files make sample and upload buffers of
  // hundreds of megabytes. Left to itself, glibc raises its mapping
  // threshold after the first such buffer is freed, later ones come from
  // the heap and are never given back; a fixed threshold keeps every large
  // buffer mapped on its own and unmapped when freed.
  mallopt(M_MMAP_THRESHOLD, kLargeBuffer);
  std::vector<std::string> args(argv, argv + argc);
  // Before the web engine starts (and while this is the only thread): its
  // helper processes start through our launcher, out of the terminal's job.
  linux_desktop::route_web_processes("/proc/self/exe");
  // Before anything of Qt runs: its fatal start-up message becomes our
  // start-up failure, and its chatter stays off the terminal.
  framework::install_qt_message_handler();

  // Custom schemes must be known before the application object exists.
  framework::register_page_scheme();
  framework::PageFiles page = build_context_on_thread();

  std::string why;
  DisplayProbe probe;
  if (!probe.reachable(why)) {
    desktop::log_line("the app could not start: " + why);
    return 1;
  }
  QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication qt(argc, argv);
  probe.close();
  QApplication::setApplicationName(QString::fromLatin1(desktop::kProductName));
  QApplication::setOrganizationDomain(QStringLiteral("talvio.app"));
  QApplication::setApplicationVersion(QString::fromLatin1(desktop::kAppVersion));
  QApplication::setQuitOnLastWindowClosed(false);

  // 1. single instance
  desktop::AppHandle* handle_ptr = nullptr;
  auto instance = std::make_shared<linux_desktop::LocalSingleInstance>();
  platform::Launch self{args, QDir::currentPath().toStdString()};
  auto on_second = [&handle_ptr](platform::Launch launch) {
    if (handle_ptr) desktop::on_second_instance(*handle_ptr, launch);
  };
  auto role = instance->acquire(self, on_second);
  if (!role.ok()) {
    desktop::log_line("the app could not start: " + role.error());
    return 1;
  }
  if (*role == platform::SingleInstance::Role::Handed) return 0;

  // The window and the bridge live until the process ends: replies from
  // workers may still be on their way while the event loop winds down.
  auto* bridge = new framework::Bridge();
  auto* window = new framework::MainWindow(&page, bridge);
  // The page starts loading as soon as the window exists: the engine starts
  // its render process now and asks us for the host page once the event
  // loop runs, so everything below (the application icon, which takes a few
  // milliseconds to read, the facilities, the runtime's threads) is put
  // together while that process starts. Before this line stands only what
  // the navigation needs (the engine, the window) or what must come first
  // (the single-instance rule: a second launch starts no engine).
  window->load_page();

  QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/icon.png")));
  platform::Facilities facilities;
  facilities.events = std::make_shared<framework::BridgeEventSink>(bridge);
  facilities.window = std::make_shared<framework::QtWindow>(window);
  facilities.tray = std::make_shared<linux_desktop::QtTray>(QApplication::windowIcon());
  // 2-8: clipboard, global shortcut, opener, file dialogs, start at login,
  // the updater (built on first use, app/updates), process control.
  facilities.clipboard = std::make_shared<linux_desktop::QtClipboard>();
  facilities.shortcut = linux_desktop::X11GlobalShortcut::create();
  facilities.opener = std::make_shared<linux_desktop::XdgOpener>();
  facilities.file_dialog = std::make_shared<linux_desktop::QtFileDialog>(window);
  const auto tree = update::find_install_tree(QCoreApplication::applicationFilePath().toStdString());
  // Start at login launches the tree's stable launcher, never the version
  // folder this program runs from: an update prunes that.
  std::shared_ptr<linux_desktop::XdgAutostart> login_entry;
  if (auto entry = linux_desktop::XdgAutostart::default_entry_path(); entry.ok()) {
    login_entry = std::make_shared<linux_desktop::XdgAutostart>(
        *entry, tree ? update::stable_launcher(*tree).string() : QCoreApplication::applicationFilePath().toStdString());
    facilities.autostart = login_entry;
  }
  facilities.process = std::make_shared<linux_desktop::QtProcess>(
      [instance] { instance->release(); },
      [instance, self, on_second] {
        // A launch that took the lock in between is the running instance
        // now; this one hands over to it and ends.
        auto again = instance->acquire(self, on_second);
        if (!again.ok() || *again != platform::SingleInstance::Role::First) QCoreApplication::exit(0);
      },
      tree ? tree->launcher().string() : std::string());

  // SIGTERM, SIGINT and SIGHUP end the program as the tray's "quit" does.
  auto termination = linux_desktop::TerminationSignal::install([process = facilities.process] { process->exit(0); });
  if (!termination.ok()) desktop::log_could_not("handle the termination signal", termination.error());

  Runtime runtime(4, 8);
  desktop::AppHandle handle(runtime, facilities);
  handle_ptr = &handle;
  bridge->set_app(&handle);
  // Qt ends the process with exit(1) when its display goes away; what the
  // user made is kept then too, and the process ends before any static is
  // destroyed under the threads that still use it.
  const pthread_t main_thread = pthread_self();
  auto hooked = linux_desktop::install_exit_hook([&handle, instance, main_thread](int status) {
    desktop::log_line("the program is ending (exit status " + std::to_string(status) + "); keeping what is open");
    auto report =
        desktop::commands::program_ending(handle, desktop::commands::EndClock::now() + desktop::commands::kEndDeadline);
    // Qt's objects belong to the main thread; a lock left behind by another
    // thread's end is found stale by the next start.
    if (pthread_equal(pthread_self(), main_thread)) instance->release();
    return !report.lost_something() || status != 0 ? status : 1;
  });
  if (!hooked.ok()) desktop::log_could_not("watch for the end of the display", hooked.error());
  window->set_close_handler([&handle] { desktop::handle_close_requested(handle); });
  window->set_page_end_handler(
      [&handle](std::uint64_t page, framework::MainWindow::PageEnd how, std::function<void()> done) {
        desktop::commands::page_ended(handle, page, how == framework::MainWindow::PageEnd::Navigated,
                                      std::move(done));
      });
  // The opener waits a moment to see whether it failed: on the blocking
  // pool, never here.
  window->set_link_opener([&runtime, opener = facilities.opener](const QUrl& url) {
    boost::asio::post(runtime.blocking_pool(), [opener, address = url.toString(QUrl::FullyEncoded).toStdString()] {
      auto opened = opener->open_url(address);
      if (!opened.ok()) desktop::log_could_not("open the link", opened.error());
    });
  });

  QTimer::singleShot(0, [&handle, &args, tree, login_entry] {
    framework::end_start_up();
    auto setup = desktop::setup_app(handle, desktop::default_setup_steps(args));
    if (!setup.ok()) {
      const std::string line = desktop::setup_failure_line(setup.error()) + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      QCoreApplication::exit(101);
      return;
    }
    if (tree && login_entry) {
      // An entry an earlier version wrote names its own version folder, or
      // a launcher that leads straight into one.
      auto repointed = login_entry->repoint_if(
          [&tree](const std::filesystem::path& program) { return update::launches_a_version_folder(*tree, program); });
      if (!repointed.ok()) desktop::log_could_not("update the start-at-login entry", repointed.error());
    }
    // This start worked: the version an update replaced is not needed to
    // fall back on any more.
    if (tree && update::tree_writable(*tree)) {
      if (auto pruned = update::prune_versions(*tree); !pruned.ok()) {
        desktop::log_could_not("remove the versions an update replaced", pruned.error());
      }
    }
  });

  // The web engine sets Xlib's fatal I/O handler of its own once it has
  // opened the display; ours goes over it, so a lost display ends the
  // program through the wind-up.
  QTimer::singleShot(0, [] { linux_desktop::replace_x_io_error_handler(); });
  QObject::connect(window, &framework::MainWindow::pageLoaded, [] { linux_desktop::replace_x_io_error_handler(); });

  int code = QApplication::exec();
  // Every way out of the event loop (Quit, the signals, the relaunch after
  // an update) keeps what the user made, before the single-instance lock
  // goes: a new start lists it at once. One deadline for all it waits on.
  const auto deadline = desktop::commands::EndClock::now() + desktop::commands::kEndDeadline;
  let_the_page_write_its_texts(handle, *window, deadline);
  const auto report = desktop::commands::program_ending(handle, deadline);
  // What could not be kept is named in the log; the end says it failed.
  if (report.lost_something() && code == 0) code = 1;
  handle_ptr = nullptr;
  instance->release();
  // The page goes before its profile so that the profile's data is written
  // out; the rest (workers, blocking jobs) ends with the process.
  window->hide();
  window->release_web_view();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}
