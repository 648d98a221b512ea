// A temporary data folder, an in-memory key store and the two data keys, as
// Services builds them; `restart()` forgets the cached keys, as a new
// process would.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "providers/memory_key_store.hpp"
#include "store/sealed.hpp"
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

inline void spit(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace talvio::test
