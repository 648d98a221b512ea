// The baseline the app's footprint is measured against: a tray app with one
// web view and one web-channel object, nothing else. It answers `echo` the
// way the app answers a command, so the bench compares the bridge alone.
//
// Starts with the window shown; `--autostart` keeps it hidden, as the app.
// `--html FILE` shows that markup instead of the one-line page: the bench
// gives it a snapshot of the app's page (no script) to tell the cost of the
// markup apart from the cost of the script.
#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QObject>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

class Echo : public QObject {
  Q_OBJECT
 public:
  // The answer comes back as a signal, as the app's bridge answers.
  Q_INVOKABLE void call(const QString& id, const QString& text) { Q_EMIT answered(id, text); }
 Q_SIGNALS:
  void answered(const QString& id, const QString& text);
};

static const char* kGlue = R"JS(
(function () {
  let next = 0;
  const waiting = new Map();
  const ready = new Promise((resolve) => {
    new QWebChannel(qt.webChannelTransport, (channel) => {
      const echo = channel.objects.echo;
      echo.answered.connect((id, text) => {
        const done = waiting.get(id);
        waiting.delete(id);
        if (done) done(text);
      });
      resolve(echo);
    });
  });
  window.__bare = Object.freeze({
    echo(text) {
      return ready.then((echo) => new Promise((resolve) => {
        const id = String(next++);
        waiting.set(id, resolve);
        echo.call(id, text);
      }));
    },
  });
})();
)JS";

int main(int argc, char** argv) {
  QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  const bool hidden = app.arguments().contains(QStringLiteral("--autostart"));

  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::darkCyan);
  QSystemTrayIcon tray{QIcon(pixmap)};
  tray.show();

  QString source;
  QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (channel_js.open(QIODevice::ReadOnly)) source = QString::fromUtf8(channel_js.readAll());
  source += QString::fromUtf8(kGlue);
  QWebEngineScript script;
  script.setSourceCode(source);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);

  QWebEngineView view;
  auto* page = view.page();
  page->scripts().insert(script);
  Echo echo;
  QWebChannel web_channel;
  web_channel.registerObject(QStringLiteral("echo"), &echo);
  page->setWebChannel(&web_channel, QWebEngineScript::MainWorld);
  view.resize(420, 520);
  QString html = QStringLiteral("<!doctype html><html><head><title>bare</title></head><body><p>bare</p></body></html>");
  const QStringList args = app.arguments();
  if (const auto at = args.indexOf(QStringLiteral("--html")); at >= 0 && at + 1 < args.size()) {
    QFile file(args[at + 1]);
    if (!file.open(QIODevice::ReadOnly)) {
      qCritical("bare app: cannot read %s", qPrintable(args[at + 1]));
      return 1;
    }
    html = QString::fromUtf8(file.readAll());
  }
  view.setHtml(html, QUrl(QStringLiteral("https://bare.invalid/")));
  if (!hidden) view.show();
  return QApplication::exec();
}

#include "main.moc"
