#include "update/install_tree.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "update/tree_lock.hpp"
#include "update/unpack.hpp"
#include "update/version.hpp"

namespace talvio::update {
namespace fs = std::filesystem;
namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Why `wanted` may not be installed now, or none: only a version newer than
// the one "current" names and than the running one.
std::optional<std::string> refuse_version(const InstallTree& tree, const std::string& name, const Version& wanted) {
  if (auto current = current_version(tree)) {
    const auto installed = parse_version(*current);
    if (installed && wanted == *installed) return "version " + name + " is already the current one";
    if (installed && wanted < *installed) {
      return "version " + name + " is older than the installed version " + *current;
    }
  }
  if (const auto running = parse_version(tree.running); running && !(wanted > *running)) {
    return "version " + name + " is not newer than the running version " + tree.running;
  }
  return std::nullopt;
}

// A fresh file or folder named `stem` followed by six random letters.
std::string unique_template(const fs::path& folder, const std::string& stem) {
  return (folder / (stem + "-XXXXXX")).string();
}

}  // namespace

std::optional<InstallTree> find_install_tree(const fs::path& program) {
  if (program.filename() != kProgramName) return std::nullopt;
  const fs::path bin = program.parent_path();
  if (bin.filename() != "bin") return std::nullopt;
  const fs::path version_dir = bin.parent_path();
  const std::string version = version_dir.filename().string();
  if (!parse_version(version)) return std::nullopt;
  const fs::path versions = version_dir.parent_path();
  if (versions.filename() != "versions") return std::nullopt;
  InstallTree tree{versions.parent_path(), version};
  std::error_code ec;
  if (!fs::is_symlink(tree.current_link(), ec)) return std::nullopt;
  return tree;
}

fs::path stable_launcher(const InstallTree& tree) {
  const fs::path lib = tree.root.parent_path();
  if (tree.root.filename() == kProgramName && lib.filename() == "lib") {
    const fs::path prefix_bin = lib.parent_path() / "bin";
    const fs::path prefix_launcher = prefix_bin / std::string(kProgramName);
    // A launcher that leads into a version folder by some other way works
    // today and not after the next update's prune.
    std::error_code ec;
    const fs::path text = fs::read_symlink(prefix_launcher, ec);
    if (!ec && (prefix_bin / text).lexically_normal() == tree.launcher().lexically_normal() &&
        fs::equivalent(prefix_launcher, tree.launcher(), ec) && !ec) {
      return prefix_launcher;
    }
  }
  return tree.launcher();
}

bool launches_a_version_folder(const InstallTree& tree, const fs::path& program) {
  if (program.lexically_normal() == stable_launcher(tree).lexically_normal()) return false;
  auto inside = [](const fs::path& path, const fs::path& folder) {
    const auto relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
    return !relative.empty() && *relative.begin() != ".." && relative != ".";
  };
  if (inside(program, tree.versions())) return true;
  std::error_code ec;
  const fs::path real = fs::canonical(program, ec);
  if (ec) return false;
  const fs::path versions = fs::canonical(tree.versions(), ec);
  return !ec && inside(real, versions);
}

bool tree_writable(const InstallTree& tree) {
  return ::access(tree.root.c_str(), W_OK) == 0 && ::access(tree.versions().c_str(), W_OK) == 0;
}

std::optional<std::string> current_version(const InstallTree& tree) {
  std::error_code ec;
  fs::path text = fs::read_symlink(tree.current_link(), ec);
  if (ec) return std::nullopt;
  // Read, not resolved: a versions/ entry that is itself a link leads
  // elsewhere, and what "current" names is the entry.
  for (const auto& part : text) {
    if (part == "..") return std::nullopt;
  }
  if (text.is_absolute()) {
    const auto relative = text.lexically_normal().lexically_relative(tree.root.lexically_normal());
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    text = relative;
  }
  fs::path normal = text.lexically_normal();
  if (normal.has_parent_path() && normal.filename().empty()) normal = normal.parent_path();  // "versions/1.0.1/"
  if (normal.parent_path() != "versions") return std::nullopt;
  const std::string name = normal.filename().string();
  if (!parse_version(name) || !fs::is_directory(tree.versions() / name, ec)) return std::nullopt;
  return name;
}

Status<std::string> install_archive(const InstallTree& tree, std::string_view version, const ArchiveFile& archive) {
  // The version names a folder: only a strict version can, which keeps
  // separators and dot-folders out of the path.
  const auto wanted = parse_version(version);
  if (!wanted) return err("the update's version " + std::string(version) + " is not a version");
  const std::string name(version);
  auto lock = TreeLock::take(tree, tree.lock_wait);
  if (!lock.ok()) return err("could not install version " + name + ": " + lock.error());
  // Checked under the lock: another program may have switched the tree
  // since the update was found.
  if (auto refused = refuse_version(tree, name, *wanted)) return err(std::move(*refused));

  const fs::path target = tree.versions() / name;
  const fs::path next_link = tree.root / ".current-next";
  fs::path staging;
  auto clean = [&] {
    std::error_code ignored;
    if (!staging.empty()) fs::remove_all(staging, ignored);
    fs::remove(next_link, ignored);
  };

  {
    std::string path = unique_template(tree.versions(), ".staging-" + name);
    if (!::mkdtemp(path.data())) {
      const int e = errno;
      clean();
      if (e == EEXIST) {
        return err("could not create a staging folder in " + tree.versions().string() +
                   ": every name tried already exists");
      }
      return err("could not create a staging folder in " + tree.versions().string() + ": " + errno_text(e));
    }
    staging = path;
  }
  if (auto unpacked = unpack_archive(archive, staging); !unpacked.ok()) {
    clean();
    return unpacked;
  }
  std::error_code ec;
  const fs::path program = staging / "bin" / std::string(kProgramName);
  // The program itself, not a link to one: a link could lead anywhere.
  if (!fs::is_regular_file(fs::symlink_status(program, ec)) || ::access(program.c_str(), X_OK) != 0) {
    clean();
    return err(std::string("the update archive holds no program bin/talvio"));
  }
  // A program that cannot run here would leave no working version at all.
  if (auto runs = check_program_for_this_machine(program); !runs.ok()) {
    clean();
    return runs;
  }

  // A folder of this version that is neither current nor running is a
  // leftover (a switch that failed); it gives way to the fresh one.
  if (fs::exists(fs::symlink_status(target, ec))) {
    fs::remove_all(target, ec);
    std::error_code again;
    if (ec || fs::exists(fs::symlink_status(target, again))) {
      clean();
      return err("could not replace " + target.string() + ", which already exists: " +
                 (ec ? ec.message() : std::string("it is still there")));
    }
  }
  fs::rename(staging, target, ec);
  if (ec) {
    clean();
    return err("could not move the update into place: " + ec.message());
  }
  staging.clear();
  // The rename is on disk before the link names its result.
  if (!sync_path(tree.versions())) {
    std::error_code ignored;
    fs::remove_all(target, ignored);
    clean();
    return err("could not write the update to disk: " + tree.versions().string());
  }
  fs::remove(next_link, ec);
  ec.clear();
  fs::create_symlink(fs::path("versions") / name, next_link, ec);
  if (!ec) fs::rename(next_link, tree.current_link(), ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(next_link, ignored);
    fs::remove_all(target, ignored);
    return err("could not switch to the new version: " + ec.message());
  }
  // Without this, a power cut now could bring back the old link after the
  // old version was pruned. The switch itself has happened either way, so
  // the result stands.
  sync_path(tree.root);
  return {};
}

Status<std::string> prune_versions(const InstallTree& tree) {
  auto lock = TreeLock::take(tree, std::chrono::milliseconds(0));
  if (!lock.ok()) {
    // Another program changing the tree now: the next start prunes.
    if (lock.error() == tree_busy_text(tree)) return {};
    return err("could not prune the old versions: " + lock.error());
  }
  const auto keep = current_version(tree);
  if (!keep) return {};
  std::error_code ec;
  if (fs::is_symlink(tree.versions() / *keep, ec)) return {};
  std::vector<fs::path> gone;
  for (fs::directory_iterator it(tree.versions(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == *keep || name == tree.running) continue;
    // A download another program keeps to install.
    if (name.starts_with(".incoming-") && incoming_file_held(it->path())) continue;
    gone.push_back(it->path());
  }
  for (const auto& path : gone) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::error_code ignored;
  fs::remove(tree.root / ".current-next", ignored);
  return {};
}

}  // namespace talvio::update
