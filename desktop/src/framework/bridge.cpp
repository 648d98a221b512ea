#include "framework/bridge.hpp"

#include <QCoreApplication>
#include <QMetaObject>

#include "wiring/dispatcher.hpp"
#include "wiring/granted.hpp"

namespace talvio::framework {
namespace {

QString kind_of(const desktop::Answer& answer) {
  switch (answer.kind) {
    case desktop::Answer::Kind::Ok: return QStringLiteral("ok");
    case desktop::Answer::Kind::Error: return QStringLiteral("error");
    case desktop::Answer::Kind::Plain: break;
  }
  return QStringLiteral("plain");
}

}  // namespace

Bridge::Bridge(desktop::AppHandle* app) : app_(app) {}

void Bridge::answer(const QString& id, std::uint64_t page, const desktop::Answer& answer) {
  QString kind = kind_of(answer);
  QString body = QString::fromStdString(answer.body);
  // A reply may come from a worker thread: the channel is only touched on
  // the thread this object lives on. The page is compared there too, after
  // every replacement that came before this reply.
  QMetaObject::invokeMethod(
      this,
      [this, id, page, kind, body] {
        if (app_ && app_->page() != page) return;
        Q_EMIT answered(id, kind, body);
      },
      Qt::QueuedConnection);
}

std::uint64_t Bridge::page_of(const QString& id) const {
  return app_->documents().page_of_call(id.toStdString());
}

void Bridge::invoke(const QString& id, const QString& command, const QString& args_json) {
  if (!app_) {
    answer(id, 0, desktop::Answer::plain("the application is still starting"));
    return;
  }
  const std::uint64_t page = page_of(id);
  const std::string name = command.toStdString();
  // A call of a document that has ended (or never announced itself) starts
  // nothing, however late it arrives; nobody would see its answer.
  if (page == 0 || (page != app_->page() && !desktop::runs_after_page_end(name))) return;
  const bool known = desktop::dispatch_command(
      *app_, name, args_json.toStdString(), [this, id, page](desktop::Answer a) { answer(id, page, a); }, page);
  if (!known) answer(id, page, desktop::Answer::plain(desktop::unknown_command_text(name)));
}

void Bridge::operate(const QString& id, const QString& operation, const QString& args_json) {
  if (!app_) {
    answer(id, 0, desktop::Answer::plain("the application is still starting"));
    return;
  }
  const std::uint64_t page = page_of(id);
  const std::string name = operation.toStdString();
  // An ended page may still let go of what it held; nothing else.
  if (page == 0 || (page != app_->page() && name != "resources.close")) return;
  const std::string args = args_json.toStdString();
  auto reply = [this, id, page](desktop::Answer a) { answer(id, page, a); };
  if (desktop::run_update_operation(*app_, name, args, reply, page)) return;
  reply(desktop::run_granted_operation(*app_, name, args));
}

void Bridge::documentStarted(const QString& tag) {
  if (!app_ || tag.isEmpty()) return;
  const auto started = app_->documents().document_started(tag.toStdString());
  if (started.ended != 0) Q_EMIT pageEnded(started.ended);
}

void Bridge::send_event(const std::string& event, const std::string& payload_json) {
  QString name = QString::fromStdString(event);
  QString payload = QString::fromStdString(payload_json);
  QMetaObject::invokeMethod(
      this, [this, name, payload] { Q_EMIT emitted(name, payload); }, Qt::QueuedConnection);
}

void Bridge::send_file_drag(const std::string& payload_json) {
  QString payload = QString::fromStdString(payload_json);
  QMetaObject::invokeMethod(
      this, [this, payload] { Q_EMIT fileDrag(payload); }, Qt::QueuedConnection);
}

}  // namespace talvio::framework
