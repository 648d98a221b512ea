// The one object the page reaches through the web channel. Commands and
// granted operations come in as (call id, name, arguments JSON text) and are
// answered by the signal `answered` with a kind ("ok", "error", "plain") and
// a body that is JSON text (or the plain text). Events and file drags go out
// the same way, as JSON text, never as Qt JSON values.
//
// The one object serves every page the window shows in turn. An answer goes
// out only while the page that made the call is still the one shown
// (AppHandle::page): the shell replaces a page whose render process ended,
// and the commands of the dead page, still running, must not answer the
// new one.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>

#include "common/answer.hpp"
#include "app/app.hpp"
#include "platform/events.hpp"

namespace talvio::framework {

class Bridge : public QObject {
  Q_OBJECT

 public:
  explicit Bridge(desktop::AppHandle* app = nullptr);
  void set_app(desktop::AppHandle* app) { app_ = app; }

  // Main thread. A main-frame navigation started / the page is replaced
  // after its render process ended: the page that ended (0: none).
  std::uint64_t navigation_started() { return app_ ? app_->documents().navigation_started() : 0; }
  std::uint64_t page_replaced() { return app_ ? app_->documents().replace() : 0; }

  // Any thread: the signal is sent from the main thread.
  void send_event(const std::string& event, const std::string& payload_json);
  void send_file_drag(const std::string& payload_json);

 public Q_SLOTS:
  void invoke(const QString& id, const QString& command, const QString& args_json);
  void operate(const QString& id, const QString& operation, const QString& args_json);
  // Each document's bridge calls it once, before its first command.
  void documentStarted(const QString& tag);

 Q_SIGNALS:
  void answered(const QString& id, const QString& kind, const QString& body);
  void emitted(const QString& event, const QString& payload_json);
  void fileDrag(const QString& payload_json);
  // A second document announced itself on the page shown, which has so
  // ended (C++ side only).
  void pageEnded(quint64 page);

 private:
  // The page of the document that made the call (0: none known).
  std::uint64_t page_of(const QString& id) const;
  // `page`: the page that made the call.
  void answer(const QString& id, std::uint64_t page, const desktop::Answer& answer);

  desktop::AppHandle* app_;
};

// The EventSink of the commands, sending through the bridge.
class BridgeEventSink : public platform::EventSink {
 public:
  explicit BridgeEventSink(Bridge* bridge) : bridge_(bridge) {}
  void emit(std::string_view event, std::string payload_json) override {
    bridge_->send_event(std::string(event), payload_json);
  }

 private:
  Bridge* bridge_;
};

}  // namespace talvio::framework
