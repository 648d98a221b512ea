#include "store/draft_store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "store/atomic_file.hpp"
#include "store/file_io.hpp"
#include "text/unicode.hpp"

namespace talvio {

namespace fs = std::filesystem;

std::string draft_json(const Draft& draft) { return json::write(draft); }

Result<Draft, std::string> read_draft_text(std::string_view text) {
  auto d = json::read<Draft>(text);
  if (!d) return err(d.error().message());
  return std::move(d).value();
}

Result<Draft, std::string> read_draft_value(const nlohmann::ordered_json& value) {
  auto d = json::read_value_as<Draft>(value);
  if (!d) return err(d.error().message());
  return std::move(d).value();
}

DraftStore::DraftStore(fs::path path, DataKey key, fs::path spare_root)
    : path_(std::move(path)), key_(std::move(key)), spare_root_(std::move(spare_root)) {}

namespace {

using Stamp = std::pair<long long, long>;

// A regular file's time of last change; none for anything else.
std::optional<Stamp> modified(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Stamp(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace

// What one draft file holds, found without changing anything.
struct DraftStore::Probe {
  enum class State {
    Missing,     // no file
    Readable,    // `draft` holds it
    Unreadable,  // it can never be read: damaged, or its key is gone or broken
    Failed,      // it could not be read now (I/O, the credential store)
  };
  fs::path file;
  State state = State::Missing;
  std::optional<Draft> draft;
  std::optional<DraftError> error;
  std::optional<Stamp> stamp;

  bool readable() const { return state == State::Readable; }
};

DraftStore::Probe DraftStore::probe_locked(const fs::path& file) const {
  Probe p;
  p.file = file;
  p.stamp = modified(file);
  auto bytes = read_whole_file(file);
  if (!bytes) {
    if (is_not_found(bytes.error())) return p;
    p.state = Probe::State::Failed;
    p.error = DraftError::io(file.string(), bytes.error().message());
    return p;
  }
  auto plain = open_sealed(key_, *bytes);
  if (!plain) {
    SealError e = std::move(plain).error();
    // The credential store failing says nothing about the file: a later
    // read may still succeed. Every other failure means it never will.
    p.state = e.kind == SealError::Kind::KeyStore ? Probe::State::Failed : Probe::State::Unreadable;
    p.error = DraftError::crypto(std::move(e));
    return p;
  }
  auto draft = read_draft_text(*plain);
  if (!draft) {
    p.state = Probe::State::Unreadable;
    p.error = DraftError::damaged(std::move(draft).error());
    return p;
  }
  p.state = Probe::State::Readable;
  p.draft = std::move(draft).value();
  return p;
}

bool DraftStore::newer(const Probe& a, const Probe& b) { return a.stamp && (!b.stamp || *a.stamp > *b.stamp); }

bool DraftStore::set_aside(const Probe& p) {
  const std::string why = p.error ? p.error->message() : std::string();
  auto aside = move_aside_unreadable(p.file);
  if (!aside) {
    std::fprintf(stderr, "talvio: the draft %s cannot be read (%s) and could not be moved aside: %s\n",
                 p.file.string().c_str(), why.c_str(), aside.error().message().c_str());
    return false;
  }
  std::fprintf(stderr, "talvio: the draft %s cannot be read (%s); moved it aside to %s\n", p.file.string().c_str(),
               why.c_str(), aside->string().c_str());
  return true;
}

fs::path DraftStore::spare_path() const {
  if (spare_root_.empty()) return {};
  return spare_root_ / path_.filename();
}

bool DraftStore::spare_usable() const {
  // Anyone may make a folder in the system's temporary folder: a draft in
  // one that is not ours is not the user's.
  return !spare_root_.empty() && open_private_folder(spare_root_, false).ok();
}

Status<DraftError> DraftStore::remove(const fs::path& file) {
  if (auto r = remove_file_if_present(file); !r) {
    // A folder that took the draft's name holds no draft: nothing to remove.
    if (r.error() == std::errc::is_a_directory) return {};
    return err(DraftError::io(file.string(), r.error().message()));
  }
  return {};
}

Status<DraftError> DraftStore::save(const Draft& draft) {
  std::lock_guard lock(lock_);
  if (text::is_blank(draft.dictation) && text::is_blank(draft.speech)) {
    // Both places, whatever the first answers: a spare draft left behind
    // would bring back the texts the user cleared.
    auto removed = remove(path_);
    if (spare_usable()) {
      auto spare_removed = remove(spare_path());
      if (removed) return spare_removed;
    }
    return removed;
  }
  auto sealed = seal(key_, draft_json(draft));
  if (!sealed) return err(DraftError::crypto(std::move(sealed).error()));
  auto w = write_file_atomic(path_, *sealed);
  if (w) {
    // Older now than the draft just written; only its removal is left, and
    // a failed one changes nothing, since the newer file is the draft.
    if (spare_usable()) (void)remove_file_if_present(spare_path());
    return {};
  }
  DraftError failed = DraftError::io(path_.string(), w.error().message());
  if (spare_root_.empty()) return err(std::move(failed));
  auto spare = open_private_folder(spare_root_, true);
  if (!spare) {
    failed.text += "; not kept in the spare folder either: " + spare.error().text;
    return err(std::move(failed));
  }
  if (auto s = write_file_atomic(spare_path(), *sealed); !s) {
    failed.text += "; not kept in the spare folder either: could not write " + spare_path().string() + ": " +
                   s.error().message();
    return err(std::move(failed));
  }
  // The newer spare draft wins anyway; removing the old one where that is
  // still possible (a full disk allows it) leaves no doubt.
  (void)remove_file_if_present(path_);
  return {};
}

Result<std::optional<Draft>, DraftError> DraftStore::read() {
  std::lock_guard lock(lock_);
  // Both opened before one is chosen: a newer file that cannot be read is
  // no draft, and must never win over (or cost) one that can.
  Probe main = probe_locked(path_);
  std::optional<Probe> spare;
  if (spare_usable()) spare = probe_locked(spare_path());

  if (main.state == Probe::State::Unreadable) set_aside(main);
  if (spare && spare->state == Probe::State::Unreadable) set_aside(*spare);

  if (spare && spare->readable() && (!main.readable() || newer(*spare, main))) {
    return std::move(spare->draft);
  }
  if (main.readable()) return std::move(main.draft);

  // No draft to give. The page is told a passing failure (the credential
  // store's before the disk's) before the reason a file was moved aside,
  // which it is told only this once.
  auto weight = [](const Probe& p) {
    if (p.state == Probe::State::Failed) return p.error->kind == DraftError::Kind::Crypto ? 3 : 2;
    return p.state == Probe::State::Unreadable ? 1 : 0;
  };
  const Probe* why = weight(main) > 0 ? &main : nullptr;
  if (spare && weight(*spare) > (why ? weight(*why) : 0)) why = &*spare;
  if (why) return err(*why->error);
  return std::optional<Draft>();
}

SpareGathering DraftStore::gather() {
  std::lock_guard lock(lock_);
  SpareGathering report;
  if (spare_root_.empty()) return report;
  if (auto spare = open_private_folder(spare_root_, false); !spare) {
    if (!spare.error().missing) report.problem = spare.error().text;
    return report;
  }
  const fs::path from = spare_path();
  // Nothing is opened (nor the credential store asked) for no spare draft.
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0 && errno == ENOENT) return report;

  Probe spare = probe_locked(from);
  switch (spare.state) {
    case Probe::State::Missing: return report;
    case Probe::State::Unreadable: set_aside(spare); return report;
    case Probe::State::Failed:
      // Whether it can be read is not known yet: it stays, and is read
      // from there.
      report.left = 1;
      report.problem = "could not read the draft " + from.string() + ": " + spare.error->message();
      return report;
    case Probe::State::Readable: break;
  }
  Probe main = probe_locked(path_);
  if (main.readable() && !newer(spare, main)) {
    if (auto r = remove_file_if_present(from); !r) {
      report.problem = "could not remove the older draft " + from.string() + ": " + r.error().message();
    }
    return report;
  }
  if (main.state == Probe::State::Failed) {
    // The data folder's draft may be a good one that could not be read
    // just now: nothing goes over it.
    report.left = 1;
    report.problem = "left " + from.string() + " where it is: " + main.error->message();
    return report;
  }
  // Moved over only what is out of the way: one that could not be moved
  // aside is not replaced.
  if (main.state == Probe::State::Unreadable && !set_aside(main)) {
    report.left = 1;
    report.problem = "left " + from.string() + " where it is: the unreadable draft " + path_.string() +
                     " could not be moved aside";
    return report;
  }
  if (auto m = move_file_atomic(from, path_); !m) {
    report.left = 1;
    report.problem = "could not move " + from.string() + " into " + path_.parent_path().string() + ": " +
                     m.error().message();
    return report;
  }
  report.moved = 1;
  return report;
}

}  // namespace talvio
