// The installed program's tree: every version in a folder of its own under
// "versions/", and the link "current" naming the one that runs.
//
//   <root>/versions/1.0.1/bin/talvio   (and the version's other files)
//   <root>/current -> versions/1.0.1
//
// An update is unpacked into a staging folder next to the running version
// and switched in by renaming a fresh link over "current", which is atomic.
// The previous version stays until the next start succeeds; then it goes.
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

  std::filesystem::path versions() const { return root / "versions"; }
  std::filesystem::path current_link() const { return root / "current"; }
  // The path to start the program by: through "current", so a restart after
  // an update runs the new version.
  std::filesystem::path launcher() const { return current_link() / "bin" / std::string(kProgramName); }
};

// The tree the program at `program` (its real path) belongs to: it must be
// <root>/versions/<version>/bin/talvio with <root>/current a link. None for a
// program that runs from anywhere else (a build folder, a system package).
std::optional<InstallTree> find_install_tree(const std::filesystem::path& program);

// Whether this process may change the tree (a system prefix is read-only).
bool tree_writable(const InstallTree& tree);

// The version "current" points at, or none.
std::optional<std::string> current_version(const InstallTree& tree);

// Unpacks the archive (gzip-compressed tar holding the version folder's
// contents, "bin/talvio" among them) into versions/<version> and points
// "current" at it. Until the final rename nothing the running version uses
// is touched; a failure removes what it unpacked.
Status<std::string> install_archive(const InstallTree& tree, std::string_view version, std::string_view archive);

// Removes every version folder but the one "current" names, and staging
// leftovers; called once a start has succeeded. Failures are ignored.
void prune_versions(const InstallTree& tree);

}  // namespace talvio::update
