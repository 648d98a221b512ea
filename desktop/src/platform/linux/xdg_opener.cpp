#include "platform/linux/xdg_opener.hpp"

#include <sys/wait.h>

#include <QStandardPaths>
#include <QUrl>

#include "platform/linux/web_process.hpp"
#include "util/child_process.hpp"

namespace talvio::platform::linux_desktop {

namespace {

// What xdg-open's statuses mean, as its manual gives them.
std::string xdg_open_status(int status) {
  switch (status) {
    case 1: return " (it did not take its arguments)";
    case 2: return " (it found nothing at that address)";
    case 3: return " (it found no application to open it with)";
    case 4: return " (the application it chose failed)";
    default: return "";
  }
}

}  // namespace

Status<std::string> XdgOpener::open_url(std::string_view url) {
  const QUrl address(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())), QUrl::StrictMode);
  if (!address.isValid() || address.isRelative()) return err("not an address: " + std::string(url));
  const QString program = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
  const std::string cannot = "no application could open " + address.toEncoded().toStdString();
  if (program.isEmpty()) return err(cannot + ": there is no xdg-open");
  // What it starts is the user's (their browser): it lives on after this
  // program and in a session of its own, and holds nothing of this
  // program's but the standard streams.
  ChildStart start;
  start.program = program.toStdString();
  start.args = {address.toEncoded().toStdString()};
  start.environment = environment_for_children();
  auto started = start_watched(start, watch_);
  if (!started.ok()) return err(cannot + ": " + started.error());
  if (!started->ended) return {};
  const int status = *started->ended;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string how = "xdg-open " + describe_end(status);
  if (WIFEXITED(status)) how += xdg_open_status(WEXITSTATUS(status));
  return err(cannot + ": " + how);
}

}  // namespace talvio::platform::linux_desktop
