// The window "main": frameless, without a taskbar entry, 420 × 520 at
// creation and never below 320 × 400, centred, created hidden. It shows our
// page in a web view with a named, persistent profile; the page may not
// navigate anywhere else or open windows. A close request hides it. Files
// dragged over the view are reported to the page with their paths (the web
// view itself gives the page none). When the page's render process ends
// (killed, crashed, out of memory) the page is loaded again, within the
// bounds of PageRecovery, once the back-end has wound up what the dead page
// left running (the page-end handler).
#pragma once

#include <QPointer>
#include <QStringList>
#include <QWebEnginePage>
#include <QWidget>

#include <functional>

#include "framework/page_files.hpp"
#include "app/page_recovery.hpp"
#include "platform/window.hpp"

class QWebEngineView;
class QWebEngineProfile;
class QWebChannel;

namespace talvio::framework {

class Bridge;
class PageSchemeHandler;

// Refuses every navigation except to our own page, and every new window. A
// link the user clicks to an https address is handed to the link opener
// (the default browser) instead; nothing else leaves the page.
class GuardedPage : public QWebEnginePage {
  Q_OBJECT

 public:
  using QWebEnginePage::QWebEnginePage;

  void set_link_opener(std::function<void(const QUrl&)> opener) { open_link_ = std::move(opener); }

 Q_SIGNALS:
  // A navigation of the main frame to our page was accepted (a load or a
  // reload): the document shown is on its way out.
  void mainFrameNavigating();

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;

 private:
  std::function<void(const QUrl&)> open_link_;
};

class MainWindow : public QWidget {
  Q_OBJECT

 public:
  MainWindow(const PageFiles* page, Bridge* bridge);
  ~MainWindow() override;

  void set_close_handler(std::function<void()> handler) { on_close_ = std::move(handler); }
  void set_link_opener(std::function<void(const QUrl&)> opener);
  // Runs when a page has ended: its render process ended (before the next
  // page is loaded), or its document navigated away (a reload; the new one
  // loads meanwhile, and the old one may still write its texts). `page` is
  // the number of the page that ended. The handler calls `done` (from any
  // thread) once it is finished.
  enum class PageEnd { Died, Navigated };
  using PageEndHandler = std::function<void(std::uint64_t page, PageEnd how, std::function<void()> done)>;
  void set_page_end_handler(PageEndHandler handler) { on_page_end_ = std::move(handler); }
  // The program is ending (its event loop has returned): a page whose
  // render process ends from now on is neither loaded again nor handed to
  // the page-end handler; the program's own end winds up what it left.
  void program_ending() { program_ending_ = true; }

 Q_SIGNALS:
  // A document finished loading in the main frame.
  void pageLoaded();
  // The page's render process ended (killed, crashed, out of memory).
  void renderProcessEnded();

 public:
  void load_page();
  // Deletes the page before its profile, as the web engine requires.
  void release_web_view();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void watch(QObject* object);
  void report_drag(const char* type, const QStringList& paths);
  GuardedPage* make_page();
  void on_render_process_ended(QWebEnginePage::RenderProcessTerminationStatus status, int exit_code);
  void replace_dead_page(bool stand_in);
  void end_page(std::uint64_t page, PageEnd how, std::function<void()> done);

  QWebEngineProfile* profile_ = nullptr;
  PageSchemeHandler* scheme_ = nullptr;
  desktop::PageRecovery recovery_;
  GuardedPage* page_ = nullptr;
  QWebEngineView* view_ = nullptr;
  Bridge* bridge_;
  std::function<void(const QUrl&)> open_link_;
  std::function<void()> on_close_;
  PageEndHandler on_page_end_;
  bool program_ending_ = false;
  QStringList drag_paths_;
};

// The Window facility over the widget.
class QtWindow : public platform::Window {
 public:
  explicit QtWindow(MainWindow* window) : window_(window) {}

  Status<std::string> unminimize() override;
  Status<std::string> show() override;
  Status<std::string> focus() override;
  Status<std::string> hide() override;
  Status<std::string> minimize() override;
  Status<std::string> toggle_maximize() override;
  Status<std::string> start_dragging() override;
  bool visible() const override;
  bool minimized() const override;
  bool focused() const override;

 private:
  QPointer<MainWindow> window_;
};

}  // namespace talvio::framework
