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
    Unreadable,  // it cannot be read: damaged, undecryptable, refused by the disk, no draft's kind or size
    Failed,      // it could not be read now: the credential store (or its key there), a folder in its place
  };
  fs::path file;
  State state = State::Missing;
  std::optional<Draft> draft;
  std::optional<DraftError> error;
  std::optional<Stamp> stamp;
  std::optional<FileId> id;  // Readable: the file whose bytes were read

  bool readable() const { return state == State::Readable; }
};

namespace {

// The reasons a file is no draft, in words for the log and the page.
std::string refusal_text(const std::error_code& ec) {
  if (ec == std::errc::file_too_large) {
    return "it is larger than a draft can be (" + std::to_string(DRAFT_MAX_FILE_BYTES) + " bytes)";
  }
  if (ec == std::errc::too_many_symbolic_link_levels) return "it is a symbolic link";
  if (ec == std::errc::invalid_argument) return "it is not a regular file";
  return ec.message();
}

}  // namespace

DraftStore::Probe DraftStore::probe_locked(const fs::path& file) const {
  Probe p;
  p.file = file;
  p.stamp = modified(file);
  FileId id;
  // Bounded and never through a link: a giant is refused by its size
  // before a byte is read, and what is read is the file under this name.
  auto bytes = read_whole_file(file, DRAFT_MAX_FILE_BYTES, Links::Refuse, &id);
  if (!bytes) {
    const std::error_code ec = bytes.error();
    // No file, or no folder it could be in (a file where the data folder
    // goes): no draft.
    if (is_not_found(ec) || ec == std::errc::not_a_directory) return p;
    p.error = DraftError::io(file.string(), refusal_text(ec));
    // A folder in the draft's place holds no texts and is not ours to move;
    // anything else the disk will not give is moved aside, so that no write
    // goes over it unread.
    p.state = ec == std::errc::is_a_directory ? Probe::State::Failed : Probe::State::Unreadable;
    return p;
  }
  auto plain = open_sealed(key_, *bytes);
  if (!plain) {
    SealError e = std::move(plain).error();
    // Only a file the key at hand cannot open is the file's fault. The
    // credential store failing, or its key missing or broken, says nothing
    // about the file: it stays for when the key is back.
    p.state = e.kind == SealError::Kind::Undecryptable ? Probe::State::Unreadable : Probe::State::Failed;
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
  p.id = id;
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

std::optional<FileId>& DraftStore::known(const fs::path& file) { return file == path_ ? known_main_ : known_spare_; }

void DraftStore::note_written(const fs::path& file) { known(file) = file_id(file); }

bool DraftStore::clear_way(const fs::path& file) {
  const auto there = file_id(file);
  if (!there || S_ISDIR(there->mode)) return true;
  if (known(file) == there) return true;
  // Texts nobody has seen (a draft a read could not open, or one no read
  // has looked at yet): kept under another name, never written over.
  auto aside = move_aside_unreadable(file);
  if (!aside) {
    // Tried again at every save (the way may clear), told once per file.
    std::optional<FileId>& told = file == path_ ? unmovable_main_ : unmovable_spare_;
    if (told != there) {
      std::fprintf(stderr,
                   "talvio: the draft %s was not read, and could not be moved aside (%s): not writing over it\n",
                   file.string().c_str(), aside.error().message().c_str());
      told = there;
    }
    return false;
  }
  std::fprintf(stderr, "talvio: the draft %s was not read; moved it aside to %s before writing the texts\n",
               file.string().c_str(), aside->string().c_str());
  known(file).reset();
  return true;
}

Status<DraftError> DraftStore::discard(const fs::path& file) {
  const auto there = file_id(file);
  // A folder that took the draft's name holds no draft: nothing to remove.
  if (!there || S_ISDIR(there->mode)) return {};
  if (known(file) != there) {
    // Not the texts the user cleared: nobody has seen them. Out of the
    // way, or left where they are.
    (void)clear_way(file);
    return {};
  }
  if (auto r = remove_file_if_present(file); !r) return err(DraftError::io(file.string(), r.error().message()));
  known(file).reset();
  return {};
}

DraftError draft_too_large(std::size_t json_bytes) {
  return DraftError::too_large(std::to_string(json_bytes) + " bytes, at most " + std::to_string(DRAFT_MAX_JSON_BYTES));
}

Status<DraftError> DraftStore::save(const Draft& draft) {
  std::lock_guard lock(lock_);
  if (text::is_blank(draft.dictation) && text::is_blank(draft.speech)) {
    // Both places, whatever the first answers: a spare draft left behind
    // would bring back the texts the user cleared.
    auto removed = discard(path_);
    if (spare_usable()) {
      auto spare_removed = discard(spare_path());
      if (removed) return spare_removed;
    }
    return removed;
  }
  const std::string json = draft_json(draft);
  // Never a file that no read would take back.
  if (json.size() > DRAFT_MAX_JSON_BYTES) {
    return err(draft_too_large(json.size()));
  }
  auto sealed = seal(key_, json);
  if (!sealed) return err(DraftError::crypto(std::move(sealed).error()));
  std::optional<DraftError> failed;
  if (clear_way(path_)) {
    // Written once the rename is done, also when the folder's flush
    // failed afterwards: a second copy in the spare folder would be one
    // more place for an older draft to linger.
    auto w = write_file_atomic(path_, *sealed);
    if (w) {
      note_written(path_);
      // Older now than the draft just written; only its removal is left,
      // and a failed one changes nothing, since the newer file is the draft.
      if (spare_usable()) (void)discard(spare_path());
      return {};
    }
    failed = DraftError::io(path_.string(), w.error().message());
  } else {
    failed = DraftError::io(path_.string(), "a draft that was not read is there and could not be moved aside");
  }
  if (spare_root_.empty()) return err(std::move(*failed));
  auto spare = open_private_folder(spare_root_, true);
  if (!spare) {
    failed->text += "; not kept in the spare folder either: " + spare.error().text;
    return err(std::move(*failed));
  }
  if (!clear_way(spare_path())) {
    failed->text += "; not kept in the spare folder either: a draft that was not read is in " +
                    spare_path().string() + " and could not be moved aside";
    return err(std::move(*failed));
  }
  if (auto s = write_file_atomic(spare_path(), *sealed); !s) {
    failed->text += "; not kept in the spare folder either: could not write " + spare_path().string() + ": " +
                    s.error().message();
    return err(std::move(*failed));
  }
  note_written(spare_path());
  // The newer spare draft wins anyway; removing the old one where that is
  // still possible (a full disk allows it) leaves no doubt.
  (void)discard(path_);
  return {};
}

Result<std::optional<Draft>, DraftError> DraftStore::read() {
  std::lock_guard lock(lock_);
  // Both opened before one is chosen: a newer file that cannot be read is
  // no draft, and must never win over (or cost) one that can.
  Probe main = probe_locked(path_);
  std::optional<Probe> spare;
  if (spare_usable()) spare = probe_locked(spare_path());

  // What was read is known from here on: a save may go over it. What
  // could not be read is not, so no save goes over it unread.
  auto note = [this](const Probe& p) {
    if (p.readable()) {
      known(p.file) = p.id;
    } else if (p.state == Probe::State::Missing || (p.state == Probe::State::Unreadable && set_aside(p))) {
      known(p.file).reset();
    }
  };
  note(main);
  if (spare) note(*spare);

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
  // A spare draft this store had read is the same file under its new name.
  known_main_ = known_spare_ && file_id(path_) == known_spare_ ? known_spare_ : std::nullopt;
  known_spare_.reset();
  report.moved = 1;
  return report;
}

}  // namespace talvio
