#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <set>

#include <nlohmann/json.hpp>

#include "app/updates.hpp"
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
    write_file(root / "versions" / "1.0.1" / "bin" / "talvio", program("old"));
    ::chmod((root / "versions" / "1.0.1" / "bin" / "talvio").c_str(), 0755);
    fs::create_directory_symlink("versions/1.0.1", root / "current");
    // The release 1.0.2, packed and signed.
    const fs::path src = dir / "src";
    fs::create_directories(src / "bin");
    write_file(src / "bin" / "talvio", program("new"));
    ::chmod((src / "bin" / "talvio").c_str(), 0755);
    test::run_tool("tar -czf " + quoted(archive_file) + " -C " + quoted(src) + " bin");
    publish(read_file(archive_file));
  }

  // A program for this machine (a copy of true) that says which one it is.
  static std::string program(const std::string& which) { return read_file("/bin/true") + "\n#" + which + "\n"; }

  // The manifest of release 1.0.2 for `signature`.
  std::string manifest(const std::string& signature) {
    return R"({"version":"1.0.2","notes":"Fixes","pub_date":"2026-12-01","platforms":{")" + update::this_platform() +
           R"(":{"url":")" + server->base() + R"(/talvio.tar.gz","signature":")" + text::base64_encode(signature) +
           R"("}}})";
  }
  // Serves `archive`, signed with the release key for 1.0.2, and the manifest
  // (the proper one unless given).
  void publish(const std::string& archive, std::optional<std::string> manifest_text = std::nullopt) {
    const fs::path file = dir / "served.tar.gz";
    write_file(file, archive);
    server->route("/talvio.tar.gz", {200, archive});
    server->route(std::string(update::kManifestPath),
                  {200, manifest_text ? *manifest_text : manifest(key.sign(file, "timestamp:1\tversion:1.0.2"))});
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
  fs::path archive_file = dir / "talvio-1.0.2.tar.gz";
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
  EXPECT_EQ(offer["rawJson"]["platforms"][update::this_platform()]["url"], server->base() + "/talvio.tar.gz");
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
  EXPECT_EQ(read_file(root / "current" / "bin" / "talvio"), program("new"));
  // The installed bytes are no longer kept; a second install has nothing.
  EXPECT_EQ(updates->open_handles(), 1u);
  EXPECT_TRUE(incoming().empty());
  auto again = run_on(runtime, updates->install(runtime, rid, std::nullopt));
  EXPECT_EQ(again.error(), "Update.install called before Update.download");

  EXPECT_TRUE(updates->close(rid).ok());
  EXPECT_EQ(updates->open_handles(), 0u);
  EXPECT_FALSE(updates->close(rid).ok());
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// Changes the program in the source folder `src`.
void change_program(const fs::path& src, const std::function<void(std::string&)>& change) {
  std::string elf = read_file(src / "bin" / "talvio");
  change(elf);
  write_file(src / "bin" / "talvio", elf);
}

// Sets environment variables for as long as it lives.
class ScopedEnv {
 public:
  ScopedEnv(std::vector<std::pair<std::string, std::string>> values) {
    for (auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A hostile update server: each case serves a manifest or a properly signed
// archive made to break the tree. Whatever it serves, the check, download or
// install fails with a clear error and the tree stays as it was, nothing is
// written outside it; the last case shows tar's environment cannot be bent.
// The handles of a page that has ended are closed with it, its downloaded
// file with them; a check that page began and that ends later keeps
// nothing, while the page shown now keeps its own.
TEST_F(UpdateServiceTest, TheHandlesOfAnEndedPageAreClosed) {
  auto updates = service(update::InstallTree{root});
  auto found = run_on(runtime, updates->check(Millis(5000), {}, 0));
  ASSERT_TRUE(found.ok()) << found.error();
  const auto rid = nlohmann::json::parse(*found)["rid"].get<std::uint64_t>();
  ASSERT_TRUE(run_on(runtime, updates->download(rid, Millis(5000), {})).ok());
  ASSERT_EQ(incoming().size(), 1u);
  auto shown = run_on(runtime, updates->check(Millis(5000), {}, 1));
  ASSERT_TRUE(shown.ok()) << shown.error();
  EXPECT_EQ(updates->open_handles(), 3u);

  updates->close_pages_through(0);
  EXPECT_EQ(updates->open_handles(), 1u);
  EXPECT_TRUE(incoming().empty());
  EXPECT_FALSE(updates->close(rid).ok());
  auto late = run_on(runtime, updates->check(Millis(5000), {}, 0));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "the page that asked has ended");
  EXPECT_EQ(updates->open_handles(), 1u);
}

TEST_F(UpdateServiceTest, AHostileServerCannotBreakTheTree) {
  // The archive `tar_args` make in a fresh source folder that holds the
  // release's bin/talvio (and whatever `prepare` adds).
  // `commands` run in that folder and write the archive to "$OUT".
  int made = 0;
  auto archive_by = [&](const std::function<void(const fs::path&)>& prepare, const std::string& commands) {
    const fs::path src = dir / ("hostile-" + std::to_string(made++));
    fs::create_directories(src / "bin");
    write_file(src / "bin" / "talvio", program("new"));
    ::chmod((src / "bin" / "talvio").c_str(), 0755);
    if (prepare) prepare(src);
    const fs::path out = dir / "hostile.tar.gz";
    test::run_tool("cd " + quoted(src) + " && OUT=" + quoted(out) + " && (" + commands + ")");
    return read_file(out);
  };
  auto archive = [&](const std::function<void(const fs::path&)>& prepare, const std::string& tar_args) {
    return archive_by(prepare, "tar -czf \"$OUT\" " + tar_args);
  };
  const fs::path planted = dir / "planted";  // where an absolute name would write
  const fs::path hostile_bin = dir / "hostile-bin";
  const fs::path marker = dir / "hostile-gzip-ran";
  fs::create_directories(hostile_bin);
  write_file(hostile_bin / "gzip", "#!/bin/sh\ntouch " + quoted(marker) + "\nexit 1\n");
  ::chmod((hostile_bin / "gzip").c_str(), 0755);

  const std::string good_manifest = manifest(key.sign(archive_file, "timestamp:1\tversion:1.0.2"));
  std::string big_manifest = good_manifest;
  big_manifest.insert(big_manifest.find("\"Fixes\"") + 1, std::string(100 * 1024, 'x'));
  // An unused field nested deep: 100000 levels (200 KB) overflow a writer
  // that recurses on a worker's stack; 30000 fit within the size bound.
  auto deep = [&](int levels) {
    std::string m = good_manifest;
    m.insert(1, "\"unused\":" + std::string(levels, '[') + std::string(levels, ']') + ",");
    return m;
  };

  struct Case {
    const char* name;
    std::string archive;
    std::optional<std::string> manifest;
    const char* error;  // null: installs
    std::vector<std::pair<std::string, std::string>> env = {};
  };
  const Case cases[] = {
      {"manifest nested 100000 deep", read_file(archive_file), deep(100000), "larger than 64 KiB"},
      {"manifest nested 30000 deep", read_file(archive_file), deep(30000), "nested more than 16 levels deep"},
      {"manifest of 100 KiB", read_file(archive_file), big_manifest, "larger than 64 KiB"},
      {"a name with ../", archive([](const fs::path& s) { write_file(s / "evil", "x"); },
                                  "-P --transform='s,^evil,../evil,' bin evil"),
       std::nullopt, "a member whose name climbs out of its folder: ../evil"},
      {"an absolute name", archive([&](const fs::path&) { write_file(planted, "x"); }, "-P bin " + quoted(planted)),
       std::nullopt, "a member with an absolute name"},
      {"a link out of the version", archive([](const fs::path& s) { fs::create_directory_symlink("/etc", s / "lib"); },
                                            "bin lib"),
       std::nullopt, "a symbolic link: lib -> /etc"},
      {"a member below a link",
       archive([](const fs::path& s) {
         fs::create_directory_symlink("bin", s / "lib");
         write_file(s / "x", "x");
       }, "--transform='s,^x$,lib/x,' bin lib x"),
       std::nullopt, "a symbolic link: lib -> bin"},
      // Each link looks inside; together they make bin/talvio the system's
      // shell: up climbs the 20 folders back to the version's, and r climbs
      // 20 more from there.
      {"a chain of links that leads out",
       archive([](const fs::path& s) {
         std::string down, up;
         for (int i = 0; i < 20; ++i) {
           down += "d/";
           up += i ? "/.." : "..";
         }
         fs::create_directories(s / down);
         fs::create_directory_symlink(up, s / down / "up");
         fs::create_directory_symlink(down + "up/" + up, s / "r");
         fs::remove(s / "bin" / "talvio");
         fs::create_symlink("../r/bin/sh", s / "bin" / "talvio");
       }, "bin d r"),
       std::nullopt, "a symbolic link: bin/talvio -> ../r/bin/sh"},
      // b is a hard link to the link c (its target renamed from the file a).
      {"a hard link to a link",
       archive([](const fs::path& s) {
         write_file(s / "a", "x");
         fs::create_hard_link(s / "a", s / "b");
         fs::create_symlink("bin", s / "c");
       }, "--transform='s,^a$,c,RS' bin a b c"),
       std::nullopt, "a hard link to something other than a file of the update: b link to c"},
      {"a device node", archive(nullptr, "-P --transform='s,^/dev/null,bin/null,' bin /dev/null"), std::nullopt,
       "a device node: bin/null"},
      {"a folder that cannot be removed",
       archive([](const fs::path& s) {
         fs::create_directories(s / "share" / "locked");
         write_file(s / "share" / "locked" / "file", "x");
         ::chmod((s / "share" / "locked").c_str(), 0555);
       }, "bin share"),
       std::nullopt, "a folder that could not be removed again: share/locked/"},
      {"a program for another machine",
       archive([](const fs::path& s) {
         std::string elf = read_file(s / "bin" / "talvio");
         elf[18] = static_cast<char>(elf[18] == 62 ? 183 : 62);  // x86-64 <-> AArch64
         elf[19] = 0;
         write_file(s / "bin" / "talvio", elf);
       }, "bin"),
       std::nullopt, "a program for another machine"},
      {"a script", archive([](const fs::path& s) { write_file(s / "bin" / "talvio", "#!/bin/sh\n"); }, "bin"),
       std::nullopt, "not a program"},
      {"a 32-bit program",
       archive([](const fs::path& s) { change_program(s, [](std::string& elf) { elf[4] = 1; }); }, "bin"),
       std::nullopt, "bin/talvio is a 32-bit program (ELF class 1); this system runs 64-bit programs (class 2)"},
      {"a big-endian program",
       archive([](const fs::path& s) { change_program(s, [](std::string& elf) { elf[5] = 2; }); }, "bin"),
       std::nullopt, "bin/talvio is a big-endian program (ELF data 2); this system runs little-endian programs"},
      {"an object file",
       archive([](const fs::path& s) {
         change_program(s, [](std::string& elf) {
           elf[16] = 1;  // ET_REL, little-endian
           elf[17] = 0;
         });
       }, "bin"),
       std::nullopt, "bin/talvio is not a program but an ELF file of type 1 (a relocatable object)"},
      {"a program whose loader this system lacks",
       archive([](const fs::path& s) {
         change_program(s, [](std::string& elf) {
           const auto at = elf.find("ld-linux");
           ASSERT_NE(at, std::string::npos);
           elf[at] = 'x';
         });
       }, "bin"),
       std::nullopt, "needs the program loader"},
      {"a file its owner cannot read",
       archive_by([](const fs::path& s) { write_file(s / "secret", "x"); },
                  "tar -cf all.tar bin && tar -rf all.tar --mode=u-r secret && gzip -c all.tar > \"$OUT\""),
       std::nullopt, "a file that its owner cannot read: secret"},
      {"TAR_OPTIONS and PATH set", read_file(archive_file), std::nullopt, nullptr,
       {{"TAR_OPTIONS", "--strip-components=1 --absolute-names"}, {"PATH", hostile_bin.string() + ":/usr/bin:/bin"}}},
  };
  fs::remove(planted);  // it was there only to be packed
  for (const auto& c : cases) {
    publish(c.archive, c.manifest);
    auto updates = service(update::InstallTree{root, "1.0.1"});
    std::string error;
    auto found = run_on(runtime, updates->check(Millis(5000), {}));
    if (!found.ok()) {
      error = found.error();
    } else {
      ASSERT_NE(*found, "null") << c.name;
      const auto rid = nlohmann::json::parse(*found)["rid"].get<std::uint64_t>();
      auto bytes = run_on(runtime, updates->download(rid, Millis(5000), {}));
      ASSERT_TRUE(bytes.ok()) << c.name << ": " << bytes.error();
      ScopedEnv env(c.env);
      auto installed = run_on(runtime, updates->install(runtime, rid, *bytes));
      if (!installed.ok()) error = installed.error();
    }
    if (!c.error) {
      EXPECT_EQ(error, "") << c.name;
      EXPECT_EQ(read_file(root / "current" / "bin" / "talvio"), program("new")) << c.name;
      EXPECT_FALSE(fs::exists(marker)) << c.name;
      continue;
    }
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(fs::read_symlink(root / "current"), "versions/1.0.1") << c.name;
    EXPECT_EQ(read_file(root / "current" / "bin" / "talvio"), program("old")) << c.name;
    EXPECT_EQ(names_in(root / "versions"), std::set<std::string>{"1.0.1"}) << c.name;
    EXPECT_FALSE(fs::exists(root / "evil") || fs::exists(dir / "evil") || fs::exists(planted)) << c.name;
    fs::remove(planted);
  }
}

// What is installed is what was verified: a file put in the kept
// download's place afterwards (here a link chain no signature covers) is
// never read, and another program's prune in between (one started
// meanwhile) leaves the kept download alone.
TEST_F(UpdateServiceTest, InstallsTheVerifiedDownloadWhateverHappensToItsName) {
  const fs::path src = dir / "swapped";
  fs::create_directories(src / "bin");
  fs::create_symlink("/bin/sh", src / "bin" / "talvio");
  const fs::path swapped = dir / "swapped.tar.gz";
  test::run_tool("tar -czf " + quoted(swapped) + " -C " + quoted(src) + " bin");
  for (const bool swap : {false, true}) {
    fs::remove_all(root / "versions" / "1.0.2");
    fs::remove(root / "current");
    fs::create_directory_symlink("versions/1.0.1", root / "current");
    auto updates = service(update::InstallTree{root, "1.0.1"});
    auto found = run_on(runtime, updates->check(Millis(5000), {}));
    ASSERT_TRUE(found.ok()) << found.error();
    const auto rid = nlohmann::json::parse(*found)["rid"].get<std::uint64_t>();
    auto bytes = run_on(runtime, updates->download(rid, Millis(5000), {}));
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    ASSERT_EQ(incoming().size(), 1u);
    const fs::path kept = incoming()[0];
    EXPECT_TRUE(update::prune_versions(update::InstallTree{root, "1.0.1"}).ok());
    ASSERT_TRUE(fs::exists(kept)) << "swap " << swap;
    if (swap) {
      fs::copy_file(swapped, dir / "replacement");
      fs::rename(dir / "replacement", kept);
    }
    auto installed = run_on(runtime, updates->install(runtime, rid, *bytes));
    ASSERT_TRUE(installed.ok()) << "swap " << swap << ": " << installed.error();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / "current" / "bin" / "talvio"))) << "swap " << swap;
    EXPECT_EQ(read_file(root / "current" / "bin" / "talvio"), program("new")) << "swap " << swap;
    EXPECT_TRUE(incoming().empty()) << "swap " << swap;
  }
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
