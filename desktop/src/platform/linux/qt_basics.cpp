#include "platform/linux/qt_basics.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QUrl>

#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "framework/on_main.hpp"
#include "platform/linux/predecessor.hpp"
#include "platform/linux/web_process.hpp"

namespace talvio::platform::linux_desktop {

using framework::run_on_main;

Status<std::string> QtClipboard::write_text(const std::string& text) {
  return run_on_main([&]() -> Status<std::string> {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return err(std::string("there is no clipboard"));
    clipboard->setText(QString::fromStdString(text), QClipboard::Clipboard);
    return {};
  });
}

Status<std::string> QtOpener::open_url(std::string_view url) {
  const QUrl address(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())), QUrl::StrictMode);
  if (!address.isValid() || address.isRelative()) return err("not an address: " + std::string(url));
  return run_on_main([&]() -> Status<std::string> {
    // Started the way Qt's own opener starts it (detached, in a session of
    // its own), but with the environment every program this one starts
    // gets: Qt's would hand on this program's own.
    const QString program = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    const std::string cannot = "no application could open " + address.toString().toStdString();
    if (program.isEmpty()) return err(cannot + ": there is no xdg-open");
    QProcess opener;
    opener.setProgram(program);
    opener.setArguments({QString::fromLatin1(address.toEncoded())});
    QProcessEnvironment environment;
    for (const auto& entry : environment_for_children()) {
      const auto equals = entry.find('=');
      if (equals == std::string::npos) continue;
      environment.insert(QString::fromLocal8Bit(entry.substr(0, equals)),
                         QString::fromLocal8Bit(entry.substr(equals + 1)));
    }
    opener.setProcessEnvironment(environment);
    if (!opener.startDetached()) return err(cannot + ": " + opener.errorString().toStdString());
    return {};
  });
}

Result<std::optional<std::string>, std::string> QtFileDialog::pick_file(const std::string& title,
                                                                         const FileFilter& filter) {
  QString patterns;
  for (const auto& pattern : filter_patterns(filter)) {
    if (!patterns.isEmpty()) patterns += ' ';
    patterns += QString::fromStdString(pattern);
  }
  const QString filters = QString::fromStdString(filter.name) + QStringLiteral(" (") + patterns + ')';
  return run_on_main([&]() -> Result<std::optional<std::string>, std::string> {
    // No starting folder: the dialog opens where the platform's own dialog
    // would (the last folder used, or its default). The bracketed patterns
    // are the dialog's business, not the user's: only the name shows.
    const QString chosen = QFileDialog::getOpenFileName(parent_.data(), QString::fromStdString(title), QString(),
                                                        filters, nullptr, QFileDialog::HideNameFilterDetails);
    if (chosen.isEmpty()) return std::optional<std::string>();
    return std::optional<std::string>(QDir::toNativeSeparators(chosen).toStdString());
  });
}

void QtProcess::exit(int code) {
  run_on_main([code] { QCoreApplication::exit(code); });
}

namespace {

// Starts `program` with `args` in `dir` and the environment of the programs
// this one starts plus `extra`
// ("NAME=value" entries), handing on none of this process's open files but
// the three standard ones: the web engine's sockets (its debugging port
// among them) would otherwise live on, unserved, in the new process and keep
// it from opening its own.
Status<std::string> start_clean(const std::string& program, const std::vector<std::string>& args,
                                const std::string& dir, std::vector<std::string> extra) {
  std::vector<char*> argv;
  std::string name = program;
  argv.push_back(name.data());
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = 0;
  std::vector<std::string> environment = environment_for_children();
  environment.insert(environment.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return err("could not start " + program + ": " + std::strerror(rc));
  return {};
}

}  // namespace

Status<std::string> QtProcess::relaunch() {
  return run_on_main([&]() -> Status<std::string> {
    QStringList qt_args = QCoreApplication::arguments();
    const std::string program =
        program_.empty() ? QCoreApplication::applicationFilePath().toStdString() : program_;
    if (!qt_args.isEmpty()) qt_args.removeFirst();
    std::vector<std::string> args;
    for (const auto& a : qt_args) args.push_back(a.toStdString());
    if (release_lock_) release_lock_();
    // The new program waits for this one to have ended before it starts.
    if (auto started = start_clean(program, args, QDir::currentPath().toStdString(), {replaced_by_entry()});
        !started.ok()) {
      if (retake_lock_) retake_lock_();
      return started;
    }
    QCoreApplication::exit(0);
    return {};
  });
}

}  // namespace talvio::platform::linux_desktop
