// Runs a function on the Qt main thread and waits for its value. Facilities
// that the blocking pool calls (dialogs, hotkeys, the opener) go through it,
// because Qt objects belong to the main thread.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <optional>
#include <type_traits>

namespace talvio::framework {

template <class F, class R = std::invoke_result_t<F&>>
R run_on_main(F f) {
  auto* app = QCoreApplication::instance();
  if (!app || QThread::currentThread() == app->thread()) return f();
  if constexpr (std::is_void_v<R>) {
    QMetaObject::invokeMethod(app, [&f] { f(); }, Qt::BlockingQueuedConnection);
  } else {
    std::optional<R> value;
    QMetaObject::invokeMethod(app, [&f, &value] { value.emplace(f()); }, Qt::BlockingQueuedConnection);
    return std::move(*value);
  }
}

}  // namespace talvio::framework
