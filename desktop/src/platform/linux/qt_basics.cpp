#include "platform/linux/qt_basics.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QProcess>
#include <QUrl>

#include "framework/on_main.hpp"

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
    if (!QDesktopServices::openUrl(address)) {
      return err("no application could open " + address.toString().toStdString());
    }
    return {};
  });
}

Result<std::optional<std::string>, std::string> QtFileDialog::pick_file(const std::string& title,
                                                                         const FileFilter& filter) {
  QString patterns;
  for (const auto& extension : filter.extensions) {
    if (!patterns.isEmpty()) patterns += ' ';
    patterns += QStringLiteral("*.") + QString::fromStdString(extension);
  }
  const QString filters = QString::fromStdString(filter.name) + QStringLiteral(" (") + patterns + ')';
  return run_on_main([&]() -> Result<std::optional<std::string>, std::string> {
    const QString chosen =
        QFileDialog::getOpenFileName(parent_.data(), QString::fromStdString(title), QDir::homePath(), filters);
    if (chosen.isEmpty()) return std::optional<std::string>();
    return std::optional<std::string>(QDir::toNativeSeparators(chosen).toStdString());
  });
}

void QtProcess::exit(int code) {
  run_on_main([code] { QCoreApplication::exit(code); });
}

Status<std::string> QtProcess::relaunch() {
  return run_on_main([&]() -> Status<std::string> {
    QStringList args = QCoreApplication::arguments();
    const QString program =
        program_.empty() ? QCoreApplication::applicationFilePath() : QString::fromStdString(program_);
    if (!args.isEmpty()) args.removeFirst();
    if (release_lock_) release_lock_();
    if (!QProcess::startDetached(program, args, QDir::currentPath())) {
      if (retake_lock_) retake_lock_();
      return err("could not start " + program.toStdString());
    }
    QCoreApplication::exit(0);
    return {};
  });
}

}  // namespace talvio::platform::linux_desktop
