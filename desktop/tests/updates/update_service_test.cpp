#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>

#include <nlohmann/json.hpp>

#include "lib/updates.hpp"
#include "runtime/runtime.hpp"
#include "testing/tls_server.hpp"
#include "testing/update_fixtures.hpp"
#include "text/base64.hpp"

namespace talvio::desktop {
namespace {

namespace fs = std::filesystem;
using test::quoted;
using test::read_file;
using test::write_file;

template <class T>
T run_on(Runtime& runtime, awaitable<T> task) {
  std::promise<T> done;
  auto future = done.get_future();
  runtime.spawn([&done, task = std::move(task)]() mutable -> awaitable<void> { done.set_value(co_await std::move(task)); });
  return future.get();
}

class UpdateServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs = test::TestCertificates::make(dir);
    key = test::SigningKey::make(dir, "release");
    server = std::make_unique<test::TlsServer>(certs.server_cert, certs.server_key);
    // The installed tree of 1.0.1.
    root = dir / "install";
    fs::create_directories(root / "versions" / "1.0.1" / "bin");
    write_file(root / "versions" / "1.0.1" / "bin" / "talvio", "old");
    ::chmod((root / "versions" / "1.0.1" / "bin" / "talvio").c_str(), 0755);
    fs::create_directory_symlink("versions/1.0.1", root / "current");
    // The release 1.0.2, packed and signed.
    const fs::path src = dir / "src";
    fs::create_directories(src / "bin");
    write_file(src / "bin" / "talvio", "new");
    ::chmod((src / "bin" / "talvio").c_str(), 0755);
    const fs::path archive = dir / "talvio-1.0.2.tar.gz";
    test::run_tool("tar -czf " + quoted(archive) + " -C " + quoted(src) + " bin");
    const std::string signature = key.sign(archive, "timestamp:1\tversion:1.0.2");
    server->route("/talvio.tar.gz", {200, read_file(archive)});
    server->route(std::string(update::kManifestPath),
                  {200, R"({"version":"1.0.2","notes":"Fixes","pub_date":"2026-12-01","platforms":{")" +
                            update::this_platform() + R"(":{"url":")" + server->base() +
                            R"(/talvio.tar.gz","signature":")" + text::base64_encode(signature) + R"("}}})"});
  }

  std::shared_ptr<UpdateService> service(std::optional<update::InstallTree> tree) {
    update::UpdaterConfig config{server->base() + std::string(update::kManifestPath),
                                 *update::parse_public_key_file(key.public_text()), "1.0.1", update::this_platform(),
                                 certs.ca_cert.string(), true};
    return std::make_shared<UpdateService>(update::Updater(std::move(config), *HttpClient::create()), tree);
  }

  // The downloads kept in the tree, each in a file of its own.
  std::vector<fs::path> incoming() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(root / "versions")) {
      if (e.path().filename().string().starts_with(".incoming-")) out.push_back(e.path());
    }
    return out;
  }

  testing::TempFolder dir;
  test::TestCertificates certs;
  test::SigningKey key;
  std::unique_ptr<test::TlsServer> server;
  fs::path root;
  Runtime runtime{2, 2};
};

TEST_F(UpdateServiceTest, ChecksDownloadsInstallsAndReleasesItsHandles) {
  auto updates = service(update::InstallTree{root});
  auto found = run_on(runtime, updates->check(Millis(5000), {}));
  ASSERT_TRUE(found.ok()) << found.error();
  auto offer = nlohmann::json::parse(*found);
  EXPECT_EQ(offer["version"], "1.0.2");
  EXPECT_EQ(offer["currentVersion"], "1.0.1");
  EXPECT_EQ(offer["body"], "Fixes");
  const auto rid = offer["rid"].get<std::uint64_t>();

  auto early = run_on(runtime, updates->install(runtime, rid, std::nullopt));
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error(), "Update.install called before Update.download");

  auto first = run_on(runtime, updates->download(rid, Millis(5000), {}));
  ASSERT_TRUE(first.ok()) << first.error();
  // The archive went into a file of the tree, only the owner may read it.
  ASSERT_EQ(incoming().size(), 1u);
  EXPECT_EQ(fs::status(incoming()[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto bytes = run_on(runtime, updates->download(rid, Millis(5000), {}));
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  // A second download releases the bytes of the first, and its file.
  EXPECT_EQ(updates->open_handles(), 2u);
  EXPECT_EQ(incoming().size(), 1u);
  auto stale = run_on(runtime, updates->install(runtime, rid, *first));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error(), "Update.install called before Update.download");

  auto installed = run_on(runtime, updates->install(runtime, rid, *bytes));
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(read_file(root / "current" / "bin" / "talvio"), "new");
  // The installed bytes are no longer kept; a second install has nothing.
  EXPECT_EQ(updates->open_handles(), 1u);
  EXPECT_TRUE(incoming().empty());
  auto again = run_on(runtime, updates->install(runtime, rid, std::nullopt));
  EXPECT_EQ(again.error(), "Update.install called before Update.download");

  EXPECT_TRUE(updates->close(rid).ok());
  EXPECT_EQ(updates->open_handles(), 0u);
  EXPECT_FALSE(updates->close(rid).ok());
}

TEST_F(UpdateServiceTest, AProgramOutsideAnInstallTreeGetsItsUpdatesFromThePackageManager) {
  auto updates = service(std::nullopt);
  auto found = run_on(runtime, updates->check(Millis(5000), {}));
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error(), kNotInstalledText);
  EXPECT_EQ(server->hits(std::string(update::kManifestPath)), 0);
}

}  // namespace
}  // namespace talvio::desktop
