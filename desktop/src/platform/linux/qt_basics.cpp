#include "platform/linux/qt_basics.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>

#include <vector>

#include "framework/on_main.hpp"
#include "platform/linux/predecessor.hpp"
#include "platform/linux/web_process.hpp"
#include "util/child_process.hpp"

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

Status<std::string> QtProcess::relaunch() {
  return run_on_main([&]() -> Status<std::string> {
    QStringList qt_args = QCoreApplication::arguments();
    const std::string program =
        program_.empty() ? QCoreApplication::applicationFilePath().toStdString() : program_;
    if (!qt_args.isEmpty()) qt_args.removeFirst();
    std::vector<std::string> args;
    for (const auto& a : qt_args) args.push_back(a.toStdString());
    if (release_lock_) release_lock_();
    // The new program waits for this one to have ended before it starts:
    // it is this one's child, in its session, and holds none of its
    // descriptors (the web engine's debugging port among them, which it
    // opens anew).
    ChildStart start;
    start.program = program;
    start.args = std::move(args);
    start.environment = environment_for_children();
    start.environment.push_back(replaced_by_entry());
    start.dir = QDir::currentPath().toStdString();
    start.tie = ChildTie::Successor;
    if (auto started = start_child(start); !started.ok()) {
      if (retake_lock_) retake_lock_();
      return err(std::move(started).error());
    }
    QCoreApplication::exit(0);
    return {};
  });
}

}  // namespace talvio::platform::linux_desktop
