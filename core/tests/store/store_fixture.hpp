// A temporary data folder, an in-memory key store and the two data keys, as
// Services builds them; `restart()` forgets the cached keys, as a new
// process would.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "providers/memory_key_store.hpp"
#include "store/sealed.hpp"
#include "store/unsent_store.hpp"
#include "temp_dir.hpp"

namespace talvio::test {

struct StoreFixture {
  TempDir dir;
  std::shared_ptr<MemoryKeyStore> keys = std::make_shared<MemoryKeyStore>();
  DataKey unsent_key{keys, KeyEntry::unsent_key()};
  DataKey history_key{keys, KeyEntry::history_key()};

  void restart() {
    unsent_key = DataKey(keys, KeyEntry::unsent_key());
    history_key = DataKey(keys, KeyEntry::history_key());
  }
  std::filesystem::path data() const { return dir.path() / "data"; }
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A stand-in for a recording's WAV: `tag` padded to a WAV header's 44 bytes,
// the least a kept recording holds.
inline std::string wav(std::string tag) {
  if (tag.size() < 44) tag.resize(44, '.');
  return tag;
}

// Bytes that look like a sealed recording of a short length from outside
// (the magic, a size that fits) but open to nothing.
inline std::string fake_sealed() { return "TLV1" + std::string(72, 'x'); }

// The ids of a listing, in its order.
inline std::vector<std::string> ids_of(const std::vector<UnsentRecording>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.id);
  return out;
}

inline void spit(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace talvio::test
