#include "update/install_tree.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

#include "update/version.hpp"

extern char** environ;

namespace talvio::update {
namespace fs = std::filesystem;
namespace {

std::string describe(const std::error_code& ec) { return ec.message(); }

// Runs tar with fixed arguments (no shell), waiting for it to end.
Status<std::string> untar(const fs::path& archive, const fs::path& into) {
  const std::string tar = "/bin/tar";
  const std::string file = archive.string();
  const std::string dir = into.string();
  std::string a0 = "tar", a1 = "-xzf", a3 = "-C", a5 = "--no-same-owner", a6 = "--no-same-permissions";
  char* argv[] = {a0.data(), a1.data(), const_cast<char*>(file.c_str()), a3.data(),
                  const_cast<char*>(dir.c_str()), a5.data(), a6.data(), nullptr};
  // tar's own complaints are not the user's concern; the result says enough.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, tar.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return err("could not start tar to unpack the update: " + std::error_code(rc, std::generic_category()).message());
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return err(std::string("could not wait for tar"));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return err(std::string("the update archive could not be unpacked"));
  return {};
}

}  // namespace

std::optional<InstallTree> find_install_tree(const fs::path& program) {
  if (program.filename() != kProgramName) return std::nullopt;
  const fs::path bin = program.parent_path();
  if (bin.filename() != "bin") return std::nullopt;
  const fs::path version_dir = bin.parent_path();
  if (!parse_version(version_dir.filename().string())) return std::nullopt;
  const fs::path versions = version_dir.parent_path();
  if (versions.filename() != "versions") return std::nullopt;
  InstallTree tree{versions.parent_path()};
  std::error_code ec;
  if (!fs::is_symlink(tree.current_link(), ec)) return std::nullopt;
  return tree;
}

bool tree_writable(const InstallTree& tree) {
  return ::access(tree.root.c_str(), W_OK) == 0 && ::access(tree.versions().c_str(), W_OK) == 0;
}

std::optional<std::string> current_version(const InstallTree& tree) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(tree.current_link(), ec);
  if (ec) return std::nullopt;
  return target.filename().string();
}

Status<std::string> install_archive(const InstallTree& tree, std::string_view version, std::string_view archive) {
  // The version names a folder: only a strict version can, which keeps
  // separators and dot-folders out of the path.
  if (!parse_version(version)) return err("the update's version " + std::string(version) + " is not a version");
  const std::string name(version);
  const fs::path staging = tree.versions() / (".staging-" + name);
  const fs::path packed = tree.versions() / (".incoming-" + name + ".tar.gz");
  const fs::path target = tree.versions() / name;
  const fs::path next_link = tree.root / ".current-next";
  std::error_code ec;
  fs::remove_all(staging, ec);
  fs::remove(packed, ec);
  auto clean = [&] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    fs::remove(packed, ignored);
    fs::remove(next_link, ignored);
  };
  {
    std::ofstream out(packed, std::ios::binary | std::ios::trunc);
    out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
    out.close();
    if (!out) {
      clean();
      return err("could not write the update to " + packed.string());
    }
  }
  if (!fs::create_directory(staging, ec) || ec) {
    clean();
    return err("could not create " + staging.string() + ": " + describe(ec));
  }
  if (auto unpacked = untar(packed, staging); !unpacked.ok()) {
    clean();
    return unpacked;
  }
  const fs::path program = staging / "bin" / std::string(kProgramName);
  if (!fs::is_regular_file(program, ec) || ::access(program.c_str(), X_OK) != 0) {
    clean();
    return err(std::string("the update archive holds no program bin/talvio"));
  }
  if (current_version(tree) == name) {
    clean();
    return err("version " + name + " is already the current one");
  }
  fs::remove_all(target, ec);
  fs::rename(staging, target, ec);
  if (ec) {
    clean();
    return err("could not move the update into place: " + describe(ec));
  }
  fs::remove(packed, ec);
  fs::remove(next_link, ec);
  fs::create_symlink(fs::path("versions") / name, next_link, ec);
  if (!ec) fs::rename(next_link, tree.current_link(), ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(next_link, ignored);
    fs::remove_all(target, ignored);
    return err("could not switch to the new version: " + describe(ec));
  }
  return {};
}

void prune_versions(const InstallTree& tree) {
  const auto keep = current_version(tree);
  if (!keep) return;
  std::error_code ec;
  for (fs::directory_iterator it(tree.versions(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == *keep) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

}  // namespace talvio::update
