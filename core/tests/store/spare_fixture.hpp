// The store fixture with a spare folder, and a data folder that can be made
// to refuse writes in three real ways: a file where the folder goes
// (ENOTDIR), a full small tmpfs (ENOSPC) and a read-only one (EROFS). The
// two tmpfs ways need mounting; where that is not permitted, refuse()
// answers false and the case is skipped.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "small_tmpfs.hpp"
#include "store_fixture.hpp"
#include "store/unsent_store.hpp"

namespace talvio::test {

enum class Refusal { FileInTheWay, Full, ReadOnly };

inline const char* refusal_name(Refusal r) {
  switch (r) {
    case Refusal::FileInTheWay: return "a file where the data folder goes";
    case Refusal::Full: return "a full file system";
    case Refusal::ReadOnly: return "a read-only file system";
  }
  return "";
}

inline const std::vector<Refusal> kRefusals = {Refusal::FileInTheWay, Refusal::Full, Refusal::ReadOnly};

struct SpareFixture : StoreFixture {
  std::filesystem::path spare() const { return dir.path() / "spare"; }

  // Makes the data folder refuse every write; false when this way is not
  // available here. `prepare` runs on the data folder before it refuses
  // (files the test wants there).
  template <class Prepare>
  bool refuse(Refusal how, Prepare prepare) {
    how_ = how;
    if (how == Refusal::FileInTheWay) {
      prepare();
      moved_aside_ = dir.path() / "data-aside";
      if (std::filesystem::exists(data())) std::filesystem::rename(data(), moved_aside_);
      spit(data(), "a file");
      return true;
    }
    // The tmpfs is mounted on the data folder's parent's child "data": the
    // fixture's data() stays the same path.
    tmpfs_ = std::make_unique<SmallTmpfs>(data());
    if (!tmpfs_->mounted()) return false;
    prepare();
    return how == Refusal::Full ? tmpfs_->fill() : tmpfs_->make_read_only();
  }
  bool refuse(Refusal how) {
    return refuse(how, [] {});
  }

  // The data folder takes writes again.
  void allow() {
    switch (how_) {
      case Refusal::FileInTheWay:
        std::filesystem::remove(data());
        if (std::filesystem::exists(moved_aside_)) std::filesystem::rename(moved_aside_, data());
        break;
      case Refusal::Full: std::filesystem::remove(data() / "filler"); break;
      case Refusal::ReadOnly: tmpfs_->make_writable(); break;
    }
  }

  // Unmounted before the temporary folder goes.
  ~SpareFixture() { tmpfs_.reset(); }

 private:
  Refusal how_ = Refusal::FileInTheWay;
  std::filesystem::path moved_aside_;
  std::unique_ptr<SmallTmpfs> tmpfs_;
};

// The kept recordings' two folders over the fixture.
struct UnsentFolders : SpareFixture {
  std::filesystem::path main_dir() const { return data() / "unsent"; }
  std::filesystem::path spare_dir() const { return spare() / "unsent"; }
  UnsentStore store() const { return UnsentStore(main_dir(), unsent_key, spare()); }
};

}  // namespace talvio::test
