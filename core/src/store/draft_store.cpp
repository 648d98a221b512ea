#include "store/draft_store.hpp"

#include <cstdio>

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

DraftStore::DraftStore(fs::path path, DataKey key) : path_(std::move(path)), key_(std::move(key)) {}

Status<DraftError> DraftStore::remove() {
  if (auto r = remove_file_if_present(path_); !r) return err(DraftError::io(path_.string(), r.error().message()));
  return {};
}

void DraftStore::remove_unreadable() {
  if (auto r = remove(); !r) {
    std::fprintf(stderr, "talvio: could not remove the unreadable draft: %s\n", r.error().message().c_str());
  }
}

Status<DraftError> DraftStore::save(const Draft& draft) {
  std::lock_guard lock(lock_);
  if (text::is_blank(draft.dictation) && text::is_blank(draft.speech)) return remove();
  auto sealed = seal(key_, draft_json(draft));
  if (!sealed) return err(DraftError::crypto(std::move(sealed).error()));
  if (auto w = write_file_atomic(path_, *sealed); !w) return err(DraftError::io(path_.string(), w.error().message()));
  return {};
}

Result<std::optional<Draft>, DraftError> DraftStore::take() {
  std::lock_guard lock(lock_);
  auto draft = read_locked();
  if (!draft.ok() || !draft.value()) return draft;
  if (auto r = remove(); !r) {
    std::fprintf(stderr, "talvio: took the draft, but could not remove it: %s\n", r.error().message().c_str());
  }
  return draft;
}

Result<std::optional<Draft>, DraftError> DraftStore::read() {
  std::lock_guard lock(lock_);
  return read_locked();
}

Result<std::optional<Draft>, DraftError> DraftStore::read_locked() {
  auto bytes = read_whole_file(path_);
  if (!bytes) {
    if (is_not_found(bytes.error())) return std::optional<Draft>();
    return err(DraftError::io(path_.string(), bytes.error().message()));
  }
  auto plain = open_sealed(key_, *bytes);
  if (!plain) {
    SealError e = std::move(plain).error();
    // The credential store failing says nothing about the file: keep it for
    // a later take. Every other failure means the draft can never be read.
    if (e.kind != SealError::Kind::KeyStore) remove_unreadable();
    return err(DraftError::crypto(std::move(e)));
  }
  auto draft = read_draft_text(*plain);
  if (!draft) {
    remove_unreadable();
    return err(DraftError::damaged(std::move(draft).error()));
  }
  return std::optional<Draft>(std::move(draft).value());
}

}  // namespace talvio
