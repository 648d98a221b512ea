// The exclusive lock on an install tree's lock file ".install-lock", held
// while a TreeLock lives. Installing, pruning and setting up a download's
// file take it, so two programs (an old version started at login and a new
// one, say) never change the tree at the same time. flock locks belong to
// the open file, so two threads of one program exclude each other as two
// programs do.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace talvio::update {

struct InstallTree;

class TreeLock {
 public:
  // Waits up to `wait` for another program to let go (zero: not at all).
  // The lock file must be a regular file (created when missing); a link, a
  // folder or anything else there is refused, never followed.
  static Result<TreeLock, std::string> take(const InstallTree& tree, std::chrono::milliseconds wait);
  TreeLock(TreeLock&& other) noexcept;
  TreeLock& operator=(TreeLock&&) = delete;
  ~TreeLock();

 private:
  explicit TreeLock(int fd) : fd_(fd) {}
  int fd_;
};

// The error text of a lock another program holds.
std::string tree_busy_text(const InstallTree& tree);

}  // namespace talvio::update
