// Which embedded file answers a request, the policy the build put into the
// host page (with the script's real hash), and the start-at-login entry.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "app/page_paths.hpp"
#include "platform/linux/desktop_entry.hpp"

using namespace talvio::desktop;

namespace {

// Checks path lookup, launch lines and drag payloads as plain functions over literals, and the
// page policy against files that the build produced. For the policy, the host page is read, its
// script found and hashed, and the resulting policy text searched for in the page. Files are read
// in binary mode because the hash covers the exact bytes.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PagePaths, KnownPathsThenHtmlThenIndexThenTheHostPage) {
  // The transparent comparator std::less<> lets the set be searched with a string view without
  // building a string.
  const std::set<std::string, std::less<>> table = {"/index.html", "/assets/app.js", "/about.html",
                                                    "/docs/index.html"};
  // The path itself is tried first, then with ".html", then with "/index.html" below it, and the
  // host page answers the rest. "/docs" has no entry of its own and no "/docs.html", so it ends at
  // "/docs/index.html". A missing asset or a path with ".." also gets the host page, not an error.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"assets/app.js", "/assets/app.js"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/settings/keys", "/index.html"},
      {"/../../etc/passwd", "/index.html"},
      {"/assets/missing.js", "/index.html"},
  };
  for (const auto& [path, file] : cases) EXPECT_EQ(resolve_page_path(table, path), file) << path;
  EXPECT_EQ(page_mime_type("/assets/index-x.js"), "text/javascript");
  EXPECT_EQ(page_mime_type("/index.html"), "text/html");
  EXPECT_EQ(page_mime_type("/assets/a.css"), "text/css");
  EXPECT_EQ(page_mime_type("/blob"), "application/octet-stream");
}

// The app's build writes the embedded host pages (the page, and the
// stand-in page beside it when the page is built); each policy must come
// before the script and name that page's script by the hash of its bytes.
TEST(PagePolicy, EachEmbeddedHostPageCarriesThePolicyWithItsScriptsHash) {
  const std::filesystem::path built(TALVIO_BINARY_DIR);
  if (!std::filesystem::exists(built / "page" / "index.html")) GTEST_SKIP() << "the desktop app is not part of this build";
  for (const char* folder : {"page", "fallback-page"}) {
    SCOPED_TRACE(folder);
    const std::filesystem::path page = built / folder;
    if (std::string(folder) == "fallback-page" && !std::filesystem::exists(page)) continue;  // the page is the stand-in
    const std::string host = read_file(page / "index.html");
    std::smatch script;
    ASSERT_TRUE(std::regex_search(host, script, std::regex("<script[^>]* src=\"(/assets/[^\"]+\\.js)\"")));
    // The leading slash is cut off because joining a folder with an absolute path would discard
    // the folder.
    const std::string bytes = read_file(page / script[1].str().substr(1));
    // An empty text has a digest too, so a script that could not be read must stop the test here.
    ASSERT_FALSE(bytes.empty());
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    // The 32 digest bytes become 44 base64 characters plus a closing zero byte, which fits into 64
    // and lets the buffer be read as a C string.
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    const std::string hash = "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";

    const auto policy_at = host.find("<meta http-equiv=\"Content-Security-Policy\"");
    ASSERT_NE(policy_at, std::string::npos);
    // A policy in a meta element governs only what follows it, so a script placed before it would
    // escape the policy.
    EXPECT_LT(policy_at, host.find("<script"));
    // Compared as one text, so the order of the directives and the spacing count as well.
    const std::string expected =
        "default-src 'self'; script-src 'self' " + hash +
        "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'none'";
    EXPECT_NE(host.find("content=\"" + expected + "\""), std::string::npos) << host;
  }
}

TEST(DesktopEntry, ExecLineQuotesThePathAndRefusesLineBreaks) {
  using talvio::platform::linux_desktop::desktop_exec_line;
  using talvio::platform::linux_desktop::desktop_exec_program;
  // A single percent sign starts a field code in an Exec line, so "100%" is written "100%%". One
  // backslash in the path becomes four in the line and must read back as one.
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/talvio", R"("/usr/bin/talvio" --autostart)"},
      {"/opt/My Apps/talvio", R"("/opt/My Apps/talvio" --autostart)"},
      {"/opt/100%/talvio", R"("/opt/100%%/talvio" --autostart)"},
      {"/opt/a\"b$c`d/talvio", R"("/opt/a\"b\$c\`d/talvio" --autostart)"},
      {"/opt/back\\slash", R"("/opt/back\\\\slash" --autostart)"},
  };
  for (const auto& [path, line] : cases) {
    auto exec = desktop_exec_line(path, "--autostart");
    ASSERT_TRUE(exec.ok()) << path;
    EXPECT_EQ(*exec, line) << path;
    // Read back, as a start does to find an entry that names an old version.
    EXPECT_EQ(desktop_exec_program(*exec), path) << line;
  }
  // A line break would end the Exec line and let the rest of the path stand as a key of its own.
  EXPECT_FALSE(desktop_exec_line("/opt/a\nExec=evil", "--autostart").ok());
  // The reader also takes a program without quotes, which ends at the first space; an opening
  // quote that is never closed gives no program.
  EXPECT_EQ(desktop_exec_program("/usr/bin/talvio --autostart"), "/usr/bin/talvio");
  EXPECT_EQ(desktop_exec_program(R"("/opt/unclosed --autostart)"), std::nullopt);
}

}  // namespace

#include "app/file_drag.hpp"

namespace {

TEST(FileDrag, PayloadKeepsTypeThenPathsAndSurvivesNonUtf8Paths) {
  EXPECT_EQ(file_drag_payload("drop", {"/home/a/talk.wav", "/tmp/x \"y\".mp3"}),
            R"({"type":"drop","paths":["/home/a/talk.wav","/tmp/x \"y\".mp3"]})");
  EXPECT_EQ(file_drag_payload("leave", {}), R"({"type":"leave","paths":[]})");
  // The byte 0xFF is not valid UTF-8 and is replaced by U+FFFD, the bytes EF BF BD, so the payload
  // remains valid JSON text.
  EXPECT_EQ(file_drag_payload("enter", {"/tmp/\xff.wav"}), "{\"type\":\"enter\",\"paths\":[\"/tmp/\xef\xbf\xbd.wav\"]}");
}

}  // namespace
