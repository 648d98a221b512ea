// The page's files as the program carries them: read once from the
// resources compiled into the binary (never from disk) and answered by the
// scheme handler from this table only.
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <map>
#include <set>
#include <string>

namespace talvio::framework {

inline constexpr const char* kPageScheme = "talvio";
inline constexpr const char* kPageHost = "localhost";

struct PageFiles {
  using Table = std::map<std::string, QByteArray, std::less<>>;
  Table files;  // "/index.html" -> bytes
  // The stand-in page, shown instead when the page's render process keeps
  // dying; empty when the build embeds none (the page is the stand-in).
  Table fallback;
  std::set<std::string, std::less<>> paths() const { return paths_of(files); }
  static std::set<std::string, std::less<>> paths_of(const Table& table);
};

// The application context: the embedded page files. Throws when the table
// lacks the host page (a broken build), or the stand-in page is embedded
// without its host page; the caller runs it on the configuration thread and
// treats an exception as a failed creation.
PageFiles build_context();

// "talvio://localhost/index.html"
QUrl page_url(const QString& path = QStringLiteral("/index.html"));
// Whether `url` is one of our own page addresses.
bool is_page_url(const QUrl& url);

}  // namespace talvio::framework
