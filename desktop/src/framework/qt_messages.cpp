#include "framework/qt_messages.hpp"

#include <QString>
#include <QtGlobal>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace talvio::framework {
namespace {

std::atomic<bool> starting{true};
bool show_all = false;
QtMessageHandler qt_handler = nullptr;

// Qt's fatal texts run over several lines; the start-up failure is one.
std::string one_line(const QString& text) {
  return text.simplified().toStdString();
}

void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg && starting.load()) {
    const std::string line = "talvio: the app could not start: " + one_line(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    ::_exit(1);
  }
  if (type == QtFatalMsg || type == QtCriticalMsg || show_all) {
    qt_handler(type, context, text);
    return;
  }
  // Debug, info and warning messages are Qt's and the engine's notes for
  // developers.
}

}  // namespace

void install_qt_message_handler() {
  show_all = !qEnvironmentVariableIsEmpty("QT_LOGGING_RULES") || !qEnvironmentVariableIsEmpty("QT_MESSAGE_PATTERN");
  qt_handler = qInstallMessageHandler(handle);
}

void end_start_up() { starting.store(false); }

}  // namespace talvio::framework
