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
  PageSchemeHandler(const PageFiles* page, QObject* parent) : QWebEngineUrlSchemeHandler(parent), page_(page) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const PageFiles* page_;
};

}  // namespace talvio::framework
