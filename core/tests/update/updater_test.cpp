/*
 * Runs the updater against a local TLS server, from fetching the manifest to a verified archive on
 * disk. A test publishes a manifest and an archive, may then replace one of the two routes, and
 * calls check; the update that check finds is what download takes. Failures are told apart by
 * their error text, and failed downloads must leave no file behind. Two tests also bound what an
 * endless or oversized body may cost in traffic and in memory. The last test calls the manifest
 * parser directly, with no server.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "../providers/support.hpp"
#include "testing/update_fixtures.hpp"
#include "text/base64.hpp"
#include "testing/tls_server.hpp"
#include "update/updater.hpp"

namespace talvio::update {
namespace {

using test::read_file;
using test::write_file;

// Given to each check and to each download but the 64 MiB one, which needs longer.
constexpr Millis kTimeout{5000};

// Nothing is escaped, so the version and the URL must not hold quotes or backslashes. The
// signature spans several lines and goes in as Base64, which keeps line ends out of the JSON
// string.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature) {
  return R"({"version":")" + version + R"(","notes":"n","pub_date":"2026-12-01T00:00:00Z","platforms":{")" +
         this_platform() + R"(":{"url":")" + url + R"(","signature":")" + text::base64_encode(signature) + R"("}}})";
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs = test::TestCertificates::make(dir);
    key = test::SigningKey::make(dir, "release");
    server = std::make_unique<test::TlsServer>(certs.server_cert, certs.server_key);
    archive = dir / "talvio-1.0.2.tar.gz";
    // 100003 bytes, with an end unlike the rest, so a lost tail would show in a comparison.
    write_file(archive, std::string(100000, 'a') + "end");
    client = *HttpClient::create();
  }

  UpdaterConfig config(const std::string& endpoint) {
    // 1.0.1 is the running version that offers are measured against. The test authority's
    // certificate is what lets the client accept the local server.
    return UpdaterConfig{endpoint, *parse_public_key_file(key.public_text()), "1.0.1", this_platform(),
                         certs.ca_cert.string()};
  }
  // Each call makes a new Updater on the same client. Tests that call both check and download keep
  // one in a variable.
  Updater updater() { return Updater(config(server->base() + std::string(kManifestPath)), client); }

  // Publishes the archive as `version`, signed with `comment`.
  void publish(const std::string& version, const std::string& comment) {
    // The loops publish again for each case and count on the new routes taking the place of the
    // old. The signature is made from the archive on disk, so a test that later changes only the
    // archive's route leaves a signature that no longer fits.
    server->route("/talvio.tar.gz", {200, read_file(archive)});
    server->route(std::string(kManifestPath),
                  {200, manifest(version, server->base() + "/talvio.tar.gz", key.sign(archive, comment))});
  }

  // Declared first and so destroyed last, once the server and the client are gone.
  testing::TempFolder dir;
  test::TestCertificates certs;
  test::SigningKey key;
  std::unique_ptr<test::TlsServer> server;
  std::filesystem::path archive;
  HttpClientPtr client;
};

TEST_F(UpdaterTest, OffersOnlyAGreaterVersion) {
  struct Case {
    std::string version;
    bool offered;
    // What the install tree's current names (another program may have
    // updated it past the running 1.0.1).
    std::optional<std::string> installed = std::nullopt;
  };
  // An offer has to be above the running 1.0.1 and also above the installed version, if that can
  // be read. So 1.0.2 is held back by an installed 1.0.3 or 1.0.2, but not by 1.0.0 or by text
  // that is no version. A pre-release sorts below its release: 1.0.1-rc.1 is older than 1.0.1,
  // while 2.0.0-beta is newer.
  for (const auto& c : {Case{"1.0.2", true}, Case{"1.0.1", false}, Case{"1.0.0", false}, Case{"1.0.1-rc.1", false},
                        Case{"2.0.0-beta", true}, Case{"1.0.2", false, "1.0.3"}, Case{"1.0.2", false, "1.0.2"},
                        Case{"1.0.2", true, "1.0.0"}, Case{"1.0.2", true, "not a version"}}) {
    publish(c.version, "version:" + c.version);
    auto found = test::run_sync(updater().check(kTimeout, {}, c.installed));
    // Having nothing to offer is a success with an empty optional, not an error.
    ASSERT_TRUE(found.ok()) << c.version << ": " << found.error();
    EXPECT_EQ(found->has_value(), c.offered) << c.version;
    if (c.offered) {
      EXPECT_EQ((*found)->version, c.version);
      // Stays the running version even when the installed one differs.
      EXPECT_EQ((*found)->current_version, "1.0.1");
    }
  }
}

TEST_F(UpdaterTest, DownloadsOnlyWhatIsSignedForTheAnnouncedVersion) {
  struct Case {
    const char* name;
    std::string comment;
    bool tamper;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"good", "timestamp:1\tversion:1.0.2", false, ""},
      {"tampered file", "version:1.0.2", true, "does not match the downloaded file"},
      {"no version", "timestamp:1", false, "does not specify the version it was signed for"},
      {"another version", "version:1.0.3", false, "signed for version 1.0.3 but the update endpoint announced version 1.0.2"},
  };
  for (const auto& c : cases) {
    publish("1.0.2", c.comment);
    // Comes after publish, so the manifest still carries the signature of the unchanged archive.
    if (c.tamper) server->route("/talvio.tar.gz", {200, read_file(archive) + "!"});
    auto u = updater();
    auto found = test::run_sync(u.check(kTimeout, {}));
    // The check succeeds in every case, since the signature is judged only once the archive has
    // been downloaded.
    ASSERT_TRUE(found.ok() && found->has_value()) << c.name;
    const auto into = dir / "incoming.tar.gz";
    auto fetched = test::run_sync(u.download(**found, kTimeout, {}, into));
    if (c.error.empty()) {
      ASSERT_TRUE(fetched.ok()) << c.name << ": " << fetched.error();
      // Streamed into the file and verified there.
      EXPECT_EQ(read_file(into), read_file(archive));
    } else {
      ASSERT_FALSE(fetched.ok()) << c.name;
      EXPECT_NE(fetched.error().find(c.error), std::string::npos) << c.name << ": " << fetched.error();
      // The good case runs first and leaves its file at this same path, so the next case also
      // shows that an earlier file does not outlive a failed download. In the two version cases
      // the bytes do match the signature, and the file must go all the same.
      EXPECT_FALSE(std::filesystem::exists(into)) << c.name;
    }
  }
}

TEST_F(UpdaterTest, ADownloadCutOffHalfwayFails) {
  publish("1.0.2", "version:1.0.2");
  const std::string bytes = read_file(archive);
  // The body stops after 50001 of its 100003 bytes.
  server->route("/talvio.tar.gz", {200, bytes, bytes.size() / 2});
  auto u = updater();
  auto found = test::run_sync(u.check(kTimeout, {}));
  ASSERT_TRUE(found.ok() && found->has_value());
  auto downloaded = test::run_sync(u.download(**found, kTimeout, {}, dir / "incoming.tar.gz"));
  ASSERT_FALSE(downloaded.ok());
  // The error is that of the transfer, not a signature mismatch.
  EXPECT_NE(downloaded.error().find("could not fetch"), std::string::npos) << downloaded.error();
  EXPECT_FALSE(std::filesystem::exists(dir / "incoming.tar.gz"));
}

// The most memory the process has held since `reset_peak_rss`, in bytes;
// none where the system cannot tell.
std::optional<std::uint64_t> peak_rss() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The name with its colon is six characters; stoull skips the blanks after it and stops before
    // the unit. The value is in KiB: "VmHWM: 2048 kB" gives 2097152.
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return std::nullopt;
}
std::optional<std::uint64_t> current_rss() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return std::nullopt;
}
bool reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  // On Linux, writing 5 here sets the peak back to the current resident size.
  clear << "5";
  // Closing flushes the buffer, so a refused write shows in the state returned below. A file that
  // could not be opened gives false too.
  clear.close();
  return static_cast<bool>(clear);
}

TEST_F(UpdaterTest, EndlessAndOversizedManifestsAndArchivesEndAtTheirLimits) {
  constexpr std::uint64_t kSlack = 16 * kMiB;  // socket buffers and TLS records
  const std::string path(kManifestPath);
  struct Case {
    const char* name;
    bool manifest;  // else the archive
    test::Route route;
    std::uint64_t at_most;  // body bytes the server got to send
  };
  // The archive's limit is the build setting's, made small here as tests
  // make time-outs short.
  const std::uint64_t archive_limit = 4 * kMiB;
  // An endless body can be noticed only by counting, so it may cost the limit plus the slack, 4 +
  // 16 MiB for the archive. A length announced as too large allows no more than the slack.
  const Case cases[] = {
      {"endless manifest", true, {200, R"({"notes":"aaaa)", std::string::npos, true}, kManifestMaxBytes + kSlack},
      {"manifest announcing 10 GiB", true, {200, "{", std::string::npos, true, "10737418240"}, kSlack},
      {"endless archive", false, {200, "tar", std::string::npos, true}, archive_limit + kSlack},
      {"archive announcing 10 GiB", false, {200, "tar", std::string::npos, true, "10737418240"}, kSlack},
  };
  for (const auto& c : cases) {
    publish("1.0.2", "version:1.0.2");
    // Only one route is replaced, so in the archive cases the check still finds a good manifest.
    server->route(c.manifest ? path : "/talvio.tar.gz", c.route);
    auto settings = config(server->base() + path);
    settings.archive_max_bytes = archive_limit;
    Updater u(settings, client);
    // The server's count runs on over all cases, hence the difference.
    const std::uint64_t before = server->body_bytes_sent();
    const auto into = dir / "incoming.tar.gz";
    std::string error;
    if (c.manifest) {
      auto found = test::run_sync(u.check(kTimeout, {}));
      ASSERT_FALSE(found.ok()) << c.name;
      error = found.error();
    } else {
      auto found = test::run_sync(u.check(kTimeout, {}));
      ASSERT_TRUE(found.ok() && found->has_value()) << c.name;
      auto fetched = test::run_sync(u.download(**found, kTimeout, {}, into));
      ASSERT_FALSE(fetched.ok()) << c.name;
      error = fetched.error();
      EXPECT_FALSE(std::filesystem::exists(into)) << c.name;
    }
    // The archive's message names the limit set above, not a fixed size; the next test expects 64
    // MiB in the same place.
    const std::string expected = c.manifest ? "the update manifest is larger than 64 KiB"
                                            : "the update archive is larger than 4 MiB";
    EXPECT_EQ(error, expected) << c.name;
    EXPECT_LE(server->body_bytes_sent() - before, c.at_most) << c.name;
  }
}

TEST_F(UpdaterTest, AnArchiveIsStreamedIntoItsFileNotHeldInMemory) {
  // 64 MiB of archive that never ends: written to the file up to the limit,
  // while the process's memory stays well below it.
  const std::uint64_t limit = 64 * kMiB;
  publish("1.0.2", "version:1.0.2");
  server->route("/talvio.tar.gz", {200, "tar", std::string::npos, true});
  auto settings = config(server->base() + std::string(kManifestPath));
  settings.archive_max_bytes = limit;
  Updater u(settings, client);
  auto found = test::run_sync(u.check(kTimeout, {}));
  ASSERT_TRUE(found.ok() && found->has_value());
  // Taken after the check, so that memory used for setting up and for the manifest does not count
  // as growth.
  const bool measured = reset_peak_rss();
  const auto base = current_rss();
  // Time enough for 64 MiB on a slow machine.
  auto fetched = test::run_sync(u.download(**found, Millis(60000), {}, dir / "incoming.tar.gz"));
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error(), "the update archive is larger than 64 MiB");
  // Shows that the download really ran up to the limit; one that ended early would make the memory
  // figure meaningless.
  EXPECT_GE(server->body_bytes_sent(), limit);
  // Where the system cannot measure memory, the error and the byte count are still checked.
  if (measured && base) {
    const auto peak = peak_rss();
    ASSERT_TRUE(peak.has_value());
    // Both figures are unsigned, so a peak below the base has to be caught before subtracting.
    const std::uint64_t grew = *peak > *base ? *peak - *base : 0;
    // Holding the archive in memory would add about 64 MiB, well past this bound.
    EXPECT_LT(grew, 24 * kMiB) << "the download went through memory";
  }
}

TEST_F(UpdaterTest, RefusesPlainHttpAndUntrustedServers) {
  publish("1.0.2", "version:1.0.2");
  // Both servers use the fixture server's private key, so only their certificates set them apart
  // from it.
  test::TlsServer self_signed(certs.self_signed_cert, certs.server_key);
  test::TlsServer other_host(certs.other_host_cert, certs.server_key);
  const std::string path(kManifestPath);
  struct Case {
    const char* name;
    std::string endpoint;
    const char* error;
  };
  // Nothing needs to listen on port 1: the scheme is refused before a connection is tried, as the
  // error shows.
  const Case cases[] = {
      {"plain http", "http://127.0.0.1:1" + path, "updates come only over https"},
      {"certificate of no known authority", self_signed.base() + path, "could not fetch"},
      {"host name mismatch", other_host.base() + path, "could not fetch"},
  };
  for (const auto& c : cases) {
    Updater u(config(c.endpoint), client);
    auto found = test::run_sync(u.check(kTimeout, {}));
    ASSERT_FALSE(found.ok()) << c.name;
    EXPECT_NE(found.error().find(c.error), std::string::npos) << c.name << ": " << found.error();
  }
  // The handshake fails first, so neither server ever sees a request for the manifest.
  EXPECT_EQ(self_signed.hits(path), 0);
  EXPECT_EQ(other_host.hits(path), 0);

  // A manifest that points the download at plain http is refused as a whole.
  server->route(path, {200, manifest("1.0.2", "http://127.0.0.1:1/x.tar.gz", key.sign(archive, "version:1.0.2"))});
  // The manifest itself comes over good https here, so it is the archive's URL that makes the
  // check fail, before any download is asked for.
  auto found = test::run_sync(updater().check(kTimeout, {}));
  ASSERT_FALSE(found.ok());
  EXPECT_NE(found.error().find("not https"), std::string::npos) << found.error();
}

TEST(Manifest, NamesWhatIsWrong) {
  const std::string p = this_platform();
  struct Case {
    std::string json;
    const char* error;
  };
  // Each document gets one step further than the one before: object, version, platforms, this
  // platform, signature. The second has no platforms either, yet the version is what gets
  // reported, so the order of the parser's checks matters here.
  const Case cases[] = {
      {"[]", "not a JSON object"},
      {R"({"version":"v1.0.2"})", "not a semantic version"},
      {R"({"version":"1.0.2"})", "lists no platforms"},
      {R"({"version":"1.0.2","platforms":{"other":{}}})", "has no release for"},
      {R"({"version":"1.0.2","platforms":{")" + p + R"(":{"url":"https://h/x","signature":"%%"}}})", "not Base64"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_manifest(c.json, p);
    ASSERT_FALSE(parsed.ok()) << c.json;
    EXPECT_NE(parsed.error().find(c.error), std::string::npos) << c.json << ": " << parsed.error();
  }
}

}  // namespace
}  // namespace talvio::update
