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
// root, so two programs (an old version started at login and a new one, say)
// never change the tree at the same time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace talvio::update {

inline constexpr std::string_view kProgramName = "talvio";

struct InstallTree {
  std::filesystem::path root;
  // The version folder the running program belongs to; empty when unknown.
  std::string running;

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
// lies at <prefix>/lib/talvio and that launcher leads into it, otherwise the
// link through "current". Never a version folder, which a later update
// prunes.
std::filesystem::path stable_launcher(const InstallTree& tree);

// Whether this process may change the tree (a system prefix is read-only).
bool tree_writable(const InstallTree& tree);

// The version "current" names, or none unless it leads to an existing
// folder versions/<version> of this tree ("versions/1.0.1/" and
// "./versions/1.0.1" name 1.0.1 too).
std::optional<std::string> current_version(const InstallTree& tree);

// Unpacks the archive (gzip-compressed tar holding the version folder's
// contents, "bin/talvio" among them) into versions/<version> and points
// "current" at it, durably. Refuses a version that is not newer than the
// one "current" names and than the running one. Until the final rename
// nothing the running version uses is touched; a failure removes what it
// unpacked.
Status<std::string> install_archive(const InstallTree& tree, std::string_view version, std::string_view archive);

// Removes every version folder but the one "current" names and the running
// one, and staging leftovers; called once a start has succeeded. Removes
// nothing when "current" does not name an existing version, and nothing
// while another program installs. Failures are ignored.
void prune_versions(const InstallTree& tree);

}  // namespace talvio::update
