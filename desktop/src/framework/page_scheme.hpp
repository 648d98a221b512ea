// Serves the embedded page files under our own scheme. Qt's scheme handlers
// cannot set response headers, so the content security policy travels in
// the host page itself, as a meta element placed before the script (added
// at build time together with the script's hash).
#pragma once

#include <QWebEngineUrlSchemeHandler>

#include "framework/page_files.hpp"

namespace talvio::framework {

// Must run before the QApplication exists.
void register_page_scheme();

class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT

 public:
  PageSchemeHandler(const PageFiles* page, QObject* parent)
      : QWebEngineUrlSchemeHandler(parent), table_(&page->files), fallback_(&page->fallback) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override;

  bool has_fallback() const { return !fallback_->empty(); }
  // From now on every request is answered from the stand-in page's files.
  void serve_fallback() { table_ = fallback_; }

 private:
  const PageFiles::Table* table_;
  const PageFiles::Table* fallback_;
};

}  // namespace talvio::framework
