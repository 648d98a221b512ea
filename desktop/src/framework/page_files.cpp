/*
 * Loads the page's files from the Qt resources compiled into the binary into in-memory tables, and
 * builds and recognises the page's addresses. build_context fills both tables through
 * read_resources and throws rather than return a page without its host page. The scheme handler
 * then looks requests up in those tables, after is_page_url has accepted the address.
 */
#include "framework/page_files.hpp"

#include <QDirIterator>
#include <QFile>

#include <stdexcept>

#include "app/page_paths.hpp"

namespace talvio::framework {

std::set<std::string, std::less<>> PageFiles::paths_of(const Table& table) {
  std::set<std::string, std::less<>> out;
  for (const auto& [path, bytes] : table) out.insert(path);
  return out;
}

namespace {

PageFiles::Table read_resources(const QString& root) {
  PageFiles::Table table;
  QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString resource = it.next();
    QFile file(resource);
    if (!file.open(QIODevice::ReadOnly)) {
      throw std::runtime_error("cannot read the embedded file " + resource.toStdString());
    }
    // Only the root is cut off and the slash after it stays: ":/page/index.html" under ":/page" is
    // stored as "/index.html", the form a URL path has.
    table[resource.mid(root.size()).toStdString()] = file.readAll();
  }
  return table;
}

}  // namespace

PageFiles build_context() {
  PageFiles page;
  page.files = read_resources(QStringLiteral(":/page"));
  if (!page.files.count(desktop::kHostPagePath)) {
    throw std::runtime_error("the embedded page has no host page");
  }
  page.fallback = read_resources(QStringLiteral(":/fallback-page"));
  if (!page.fallback.empty() && !page.fallback.count(desktop::kHostPagePath)) {
    throw std::runtime_error("the embedded stand-in page has no host page");
  }
  return page;
}

QUrl page_url(const QString& path) {
  QUrl url;
  url.setScheme(QString::fromLatin1(kPageScheme));
  url.setHost(QString::fromLatin1(kPageHost));
  url.setPath(path);
  return url;
}

bool is_page_url(const QUrl& url) {
  return url.scheme() == QLatin1String(kPageScheme) && url.host() == QLatin1String(kPageHost) &&
         url.port() == -1 && url.userInfo().isEmpty();
}

}  // namespace talvio::framework
