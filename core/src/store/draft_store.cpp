#include "store/draft_store.hpp"

#include <sys/stat.h>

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

// A regular file's time of last change; none for anything else.
std::optional<std::pair<long long, long>> modified(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::pair<long long, long>(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace

fs::path DraftStore::spare_path() const {
  if (spare_root_.empty()) return {};
  return spare_root_ / path_.filename();
}

bool DraftStore::spare_usable() const {
  // Anyone may make a folder in the system's temporary folder: a draft in
  // one that is not ours is not the user's.
  return !spare_root_.empty() && open_private_folder(spare_root_, false).ok();
}

fs::path DraftStore::current_locked() const {
  if (!spare_usable()) return path_;
  auto spare = modified(spare_path());
  if (!spare) return path_;
  auto main = modified(path_);
  if (!main || *spare > *main) return spare_path();
  return path_;
}

Status<DraftError> DraftStore::remove(const fs::path& file) {
  if (auto r = remove_file_if_present(file); !r) return err(DraftError::io(file.string(), r.error().message()));
  return {};
}

void DraftStore::remove_unreadable(const fs::path& file) {
  if (auto r = remove(file); !r) {
    std::fprintf(stderr, "talvio: could not remove the unreadable draft: %s\n", r.error().message().c_str());
  }
}

Status<DraftError> DraftStore::save(const Draft& draft) {
  std::lock_guard lock(lock_);
  if (text::is_blank(draft.dictation) && text::is_blank(draft.speech)) {
    auto removed = remove(path_);
    if (removed && spare_usable()) return remove(spare_path());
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
  return read_locked(current_locked());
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
  if (!modified(from)) return report;
  if (current_locked() != from) {
    if (auto r = remove_file_if_present(from); !r) {
      report.problem = "could not remove the older draft " + from.string() + ": " + r.error().message();
    }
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

Result<std::optional<Draft>, DraftError> DraftStore::read_locked(const fs::path& file) {
  auto bytes = read_whole_file(file);
  if (!bytes) {
    if (is_not_found(bytes.error())) return std::optional<Draft>();
    return err(DraftError::io(file.string(), bytes.error().message()));
  }
  auto plain = open_sealed(key_, *bytes);
  if (!plain) {
    SealError e = std::move(plain).error();
    // The credential store failing says nothing about the file: keep it for
    // a later take. Every other failure means the draft can never be read.
    if (e.kind != SealError::Kind::KeyStore) remove_unreadable(file);
    return err(DraftError::crypto(std::move(e)));
  }
  auto draft = read_draft_text(*plain);
  if (!draft) {
    remove_unreadable(file);
    return err(DraftError::damaged(std::move(draft).error()));
  }
  return std::optional<Draft>(std::move(draft).value());
}

}  // namespace talvio
