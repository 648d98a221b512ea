#include "framework/main_window.hpp"

#include <QChildEvent>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMetaObject>
#include <QMimeData>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWheelEvent>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <memory>

#include "framework/bridge.hpp"
#include "framework/on_main.hpp"
#include "framework/page_scheme.hpp"
#include "app/app_info.hpp"
#include "common/diagnostics.hpp"
#include "app/file_drag.hpp"

namespace talvio::framework {
namespace {

constexpr int kWidth = 420;
constexpr int kHeight = 520;
constexpr int kMinWidth = 320;
constexpr int kMinHeight = 400;
// How long the next page waits at most for the back-end to wind up what a
// dead page left running.
constexpr std::chrono::milliseconds kPageEndWait{5000};

// The web-channel client that Qt ships, then our bridge, as one script.
QString bridge_script() {
  QString source;
  QFile channel(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (channel.open(QIODevice::ReadOnly)) source += QString::fromUtf8(channel.readAll());
  QFile ours(QStringLiteral(":/framework/bridge.js"));
  if (ours.open(QIODevice::ReadOnly)) source += QStringLiteral("\n") + QString::fromUtf8(ours.readAll());
  return source;
}

bool is_zoom_key(const QKeyEvent* key) {
  if (!(key->modifiers() & Qt::ControlModifier)) return false;
  switch (key->key()) {
    case Qt::Key_Plus:
    case Qt::Key_Minus:
    case Qt::Key_Equal:
    case Qt::Key_0: return true;
    default: return false;
  }
}

const char* termination_text(QWebEnginePage::RenderProcessTerminationStatus status) {
  switch (status) {
    case QWebEnginePage::NormalTerminationStatus: return "ended";
    case QWebEnginePage::AbnormalTerminationStatus: return "failed";
    case QWebEnginePage::CrashedTerminationStatus: return "crashed";
    case QWebEnginePage::KilledTerminationStatus: return "was killed";
  }
  return "ended";
}

QStringList local_paths(const QMimeData* mime) {
  QStringList paths;
  if (!mime || !mime->hasUrls()) return paths;
  for (const QUrl& url : mime->urls()) {
    if (url.isLocalFile()) paths << url.toLocalFile();
  }
  return paths;
}

}  // namespace

bool GuardedPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) {
  if (is_page_url(url)) {
    if (main_frame) Q_EMIT mainFrameNavigating();
    return true;
  }
  if (type == NavigationTypeLinkClicked && main_frame && open_link_ && url.scheme() == QStringLiteral("https") &&
      url.isValid() && !url.host().isEmpty()) {
    open_link_(url);
  }
  return false;
}

QWebEnginePage* GuardedPage::createWindow(WebWindowType) { return nullptr; }

MainWindow::MainWindow(const PageFiles* page, Bridge* bridge)
    : recovery_(!page->fallback.empty()), bridge_(bridge) {
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::Tool);
  setWindowTitle(QString::fromLatin1(desktop::kProductName));
  setMinimumSize(kMinWidth, kMinHeight);
  resize(kWidth, kHeight);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(kWidth / 2, kHeight / 2));
  }

  // A named profile keeps its data on disk between starts; the default
  // profile would be off the record.
  profile_ = new QWebEngineProfile(QStringLiteral("main"), this);
  scheme_ = new PageSchemeHandler(page, profile_);
  profile_->installUrlSchemeHandler(kPageScheme, scheme_);

  QWebEngineScript script;
  script.setName(QStringLiteral("talvio-bridge"));
  script.setSourceCode(bridge_script());
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  profile_->scripts()->insert(script);

  page_ = make_page();

  view_ = new QWebEngineView(this);
  view_->setPage(page_);
  view_->setContextMenuPolicy(Qt::NoContextMenu);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);
  watch(view_);
  connect(bridge_, &Bridge::pageEnded, this, [this](quint64 ended) {
    desktop::log_line("a new document replaced the page; winding up what the one before it left running");
    end_page(ended, PageEnd::Navigated, [] {});
  });
}

MainWindow::~MainWindow() = default;

GuardedPage* MainWindow::make_page() {
  auto* page = new GuardedPage(profile_, this);
  page->set_link_opener(open_link_);
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("talvioBridge"), bridge_);
  page->setWebChannel(channel, QWebEngineScript::MainWorld);

  auto* settings = page->settings();
  settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  settings->setAttribute(QWebEngineSettings::FocusOnNavigationEnabled, true);
  connect(page, &QWebEnginePage::renderProcessTerminated, this, &MainWindow::on_render_process_ended);
  connect(page, &QWebEnginePage::loadFinished, this, [this](bool ok) {
    if (ok) Q_EMIT pageLoaded();
  });
  connect(page, &GuardedPage::mainFrameNavigating, this, [this, page] {
    if (page != page_) return;
    // The page ends as its navigation starts, before the next document can
    // ask for anything: what it left running is its own, not the next one's.
    if (const std::uint64_t ended = bridge_->navigation_started(); ended != 0) {
      desktop::log_line("the page was loaded again; winding up what the one before it left running");
      end_page(ended, PageEnd::Navigated, [] {});
    }
  });
  return page;
}

void MainWindow::set_link_opener(std::function<void(const QUrl&)> opener) {
  open_link_ = std::move(opener);
  if (page_) page_->set_link_opener(open_link_);
}

void MainWindow::load_page() { page_->load(page_url()); }

void MainWindow::on_render_process_ended(QWebEnginePage::RenderProcessTerminationStatus status, int exit_code) {
  const std::string what =
      std::string("the page's process ") + termination_text(status) + " (exit code " + std::to_string(exit_code) + ")";
  if (program_ending_) {
    // No page is loaded any more, and the program's wind-up, which runs
    // next, takes what this one left; the end stops waiting for it.
    desktop::log_line(what + " as the program ends");
    bridge_->page_replaced();
    Q_EMIT renderProcessEnded();
    return;
  }
  Q_EMIT renderProcessEnded();
  bool load = true;
  switch (recovery_.on_render_process_ended(desktop::PageRecovery::Clock::now())) {
    case desktop::PageRecovery::Step::Reload: desktop::log_line(what + "; loading the page again"); break;
    case desktop::PageRecovery::Step::ShowFallback:
      desktop::log_line(what + " again and again; showing the stand-in page");
      scheme_->serve_fallback();
      break;
    case desktop::PageRecovery::Step::GiveUp:
      desktop::log_line(what + " again and again; the page stays closed until the app is started again");
      load = false;
      break;
  }
  // The stand-in page says why it is there when it replaces a page that
  // kept dying (without the mark it is the build without a page).
  const bool stand_in = recovery_.showing_fallback();
  // Whichever comes first, the back-end's "done" or the bound, loads the
  // next page; the other finds it loaded.
  auto loaded = std::make_shared<bool>(false);
  auto next_page = [this, loaded, load, stand_in] {
    if (*loaded) return;
    *loaded = true;
    if (load) replace_dead_page(stand_in);
  };
  const std::uint64_t ended = bridge_->page_replaced();
  if (!on_page_end_) {
    // Not from inside the engine's own notification: the new render
    // process is started once it has finished with the old one.
    QTimer::singleShot(0, this, next_page);
    return;
  }
  on_page_end_(ended, PageEnd::Died,
               [this, next_page] { QMetaObject::invokeMethod(this, next_page, Qt::QueuedConnection); });
  // A back-end step that hangs (a credential store waiting for the user,
  // say) must not keep the window empty.
  QTimer::singleShot(kPageEndWait, this, next_page);
}

void MainWindow::end_page(std::uint64_t page, PageEnd how, std::function<void()> done) {
  if (on_page_end_) {
    on_page_end_(page, how, std::move(done));
  } else {
    done();
  }
}

void MainWindow::replace_dead_page(bool stand_in) {
  if (!page_) return;
  // A fresh page rather than a reload: the engine does not hand the
  // profile's scripts (the bridge) to the render process that replaces a
  // dead one, so the old page would come back without its bridge.
  GuardedPage* dead = page_;
  page_ = make_page();
  view_->setPage(page_);
  disconnect(dead, nullptr, this, nullptr);
  dead->deleteLater();
  QUrl url = page_url();
  if (stand_in) url.setFragment(QStringLiteral("stopped"));
  page_->load(url);
}

void MainWindow::release_web_view() {
  // The page ending here is no crash to recover from.
  if (page_) disconnect(page_, &QWebEnginePage::renderProcessTerminated, this, nullptr);
  delete view_;
  view_ = nullptr;
  delete page_;
  page_ = nullptr;
  delete profile_;
  profile_ = nullptr;
}

void MainWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  if (on_close_) on_close_();
}

void MainWindow::watch(QObject* object) {
  object->installEventFilter(this);
  for (QObject* child : object->children()) {
    if (child->isWidgetType()) watch(child);
  }
}

void MainWindow::report_drag(const char* type, const QStringList& paths) {
  std::vector<std::string> list;
  for (const QString& path : paths) list.push_back(path.toStdString());
  bridge_->send_file_drag(desktop::file_drag_payload(type, list));
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::ChildAdded: {
      // The view creates the widget that renders (and receives input) lazily.
      auto* child = static_cast<QChildEvent*>(event)->child();
      if (child && child->isWidgetType()) watch(child);
      break;
    }
    case QEvent::ShortcutOverride:
    case QEvent::KeyPress:
      if (is_zoom_key(static_cast<QKeyEvent*>(event))) return true;
      break;
    case QEvent::Wheel:
      if (static_cast<QWheelEvent*>(event)->modifiers() & Qt::ControlModifier) return true;
      break;
    case QEvent::DragEnter: {
      auto* drag = static_cast<QDragEnterEvent*>(event);
      drag_paths_ = local_paths(drag->mimeData());
      if (drag_paths_.isEmpty()) break;
      drag->acceptProposedAction();
      report_drag("enter", drag_paths_);
      return true;
    }
    case QEvent::DragMove: {
      if (drag_paths_.isEmpty()) break;
      static_cast<QDragMoveEvent*>(event)->acceptProposedAction();
      report_drag("over", drag_paths_);
      return true;
    }
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      QStringList paths = local_paths(drop->mimeData());
      if (paths.isEmpty()) break;
      drop->acceptProposedAction();
      drag_paths_.clear();
      report_drag("drop", paths);
      return true;
    }
    case QEvent::DragLeave:
      if (drag_paths_.isEmpty()) break;
      drag_paths_.clear();
      report_drag("leave", {});
      return true;
    default: break;
  }
  return QWidget::eventFilter(watched, event);
}

Status<std::string> QtWindow::unminimize() {
  if (!window_) return err(std::string("the window is gone"));
  if (window_->windowState() & Qt::WindowMinimized) {
    window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
  }
  return {};
}

Status<std::string> QtWindow::show() {
  if (!window_) return err(std::string("the window is gone"));
  window_->show();
  return {};
}

Status<std::string> QtWindow::focus() {
  if (!window_) return err(std::string("the window is gone"));
  window_->raise();
  window_->activateWindow();
  return {};
}

Status<std::string> QtWindow::hide() {
  if (!window_) return err(std::string("the window is gone"));
  window_->hide();
  return {};
}

Status<std::string> QtWindow::minimize() {
  if (!window_) return err(std::string("the window is gone"));
  window_->showMinimized();
  return {};
}

Status<std::string> QtWindow::toggle_maximize() {
  if (!window_) return err(std::string("the window is gone"));
  if (window_->isMaximized()) {
    window_->showNormal();
  } else {
    window_->showMaximized();
  }
  return {};
}

Status<std::string> QtWindow::start_dragging() {
  if (!window_) return err(std::string("the window is gone"));
  QWindow* handle = window_->windowHandle();
  if (!handle || !handle->startSystemMove()) {
    return err(std::string("the window system cannot move the window now"));
  }
  return {};
}

// Asked from the blocking pool too (the restart mark), so the widget is
// read on the thread that owns it.
bool QtWindow::visible() const {
  return run_on_main([this] { return window_ && window_->isVisible(); });
}

bool QtWindow::minimized() const {
  return run_on_main([this] { return window_ && window_->isMinimized(); });
}

bool QtWindow::focused() const {
  return run_on_main([this] { return window_ && window_->isActiveWindow(); });
}

}  // namespace talvio::framework
