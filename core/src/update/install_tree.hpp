// The installed program's tree: every version in a folder of its own under
// "versions/", and the link "current" naming the one that runs.
//
//   <prefix>/lib/talvio/versions/1.0.1/bin/talvio   (and the version's other files)
//   <prefix>/lib/talvio/current -> versions/1.0.1
//   <prefix>/bin/talvio -> ../lib/talvio/current/bin/talvio
//
// An update is unpacked into a staging folder next to the running version
// and switched in by renaming a fresh link over "current", which is atomic.
// The previous version stays until the next start succeeds; then it goes.
// Installing and pruning hold an exclusive lock on a file in the tree's
// root (update/tree_lock.hpp), so two programs (an old version started at
// login and a new one, say) never change the tree at the same time.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "update/download_file.hpp"
#include "util/result.hpp"

namespace talvio::update {

inline constexpr std::string_view kProgramName = "talvio";
// How long an install waits for another program that changes the tree; an
// install of the whole program takes seconds.
inline constexpr std::chrono::milliseconds kTreeLockWait{60000};

struct InstallTree {
  std::filesystem::path root;
  // The version folder the running program belongs to; empty when unknown.
  std::string running;
  // How long installing waits for the tree's lock (tests make it short).
  std::chrono::milliseconds lock_wait = kTreeLockWait;

  std::filesystem::path versions() const { return root / "versions"; }
  std::filesystem::path current_link() const { return root / "current"; }
  std::filesystem::path lock_file() const { return root / ".install-lock"; }
  // The path to start the program by: through "current", so a restart after
  // an update runs the new version.
  std::filesystem::path launcher() const { return current_link() / "bin" / std::string(kProgramName); }
};

// The tree the program at `program` (its real path) belongs to: it must be
// <root>/versions/<version>/bin/talvio with <root>/current a link. None for a
// program that runs from anywhere else (a build folder, a system package).
std::optional<InstallTree> find_install_tree(const std::filesystem::path& program);

// The path start at login should launch: <prefix>/bin/talvio when the tree
// lies at <prefix>/lib/talvio and that launcher is a link that leads
// through "current" (its text names <root>/current/bin/talvio), otherwise
// the link through "current". Never a version folder, nor a link straight
// into one: a later update prunes it.
std::filesystem::path stable_launcher(const InstallTree& tree);

// Whether a login entry that launches `program` stops working once an
// update prunes the version that runs now: it is not the stable launcher
// and names a path in versions/ or one that leads there.
bool launches_a_version_folder(const InstallTree& tree, const std::filesystem::path& program);

// Whether this process may change the tree (a system prefix is read-only).
bool tree_writable(const InstallTree& tree);

// The version "current" names as written, or none unless its text names
// versions/<version> of this tree (relative, or absolute through the
// tree's root; "versions/1.0.1/" and "./versions//1.0.1" name 1.0.1 too,
// and no text with "..") and that leads to a folder.
std::optional<std::string> current_version(const InstallTree& tree);

// Unpacks the archive (gzip-compressed tar holding the version folder's
// contents, "bin/talvio" among them) into versions/<version> and points
// "current" at it, durably. Refuses a version that is not newer than the
// one "current" names and than the running one. Until the final rename
// nothing the running version uses is touched; a failure removes what it
// unpacked. Waits up to the tree's `lock_wait` for another program.
Status<std::string> install_archive(const InstallTree& tree, std::string_view version, const ArchiveFile& archive);

// Removes every version folder but the one "current" names (as written)
// and the running one, and leftovers of staging and of downloads no program
// holds any more; called once a start has succeeded. Removes nothing when
// "current" does not name an existing version or names a versions/ entry
// that is itself a link (what it leads to is in use), and nothing while
// another program changes the tree (the next start prunes). The error says
// why the tree's lock could not be taken otherwise; failures to remove are
// ignored.
Status<std::string> prune_versions(const InstallTree& tree);

}  // namespace talvio::update
