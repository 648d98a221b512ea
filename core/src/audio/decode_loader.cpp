// The decoding functions as the rest of the program reaches them: through
// the module, loaded on first use (see decode_module.hpp).
#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "audio/decode.hpp"
#include "audio/decode_module.hpp"

namespace talvio {
namespace {

std::filesystem::path own_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

// Where the module may be: beside the program, in the lib folder beside its
// folder (build/desktop/talvio and build/lib/), and where this build put it.
std::vector<std::filesystem::path> candidates() {
  std::vector<std::filesystem::path> out;
  const auto here = own_folder();
  if (!here.empty()) {
    out.push_back(here / kDecodeModuleFile);
    out.push_back(here.parent_path() / "lib" / kDecodeModuleFile);
  }
#ifdef TALVIO_DECODE_MODULE_DIR
  out.push_back(std::filesystem::path(TALVIO_DECODE_MODULE_DIR) / kDecodeModuleFile);
#endif
  return out;
}

struct Loaded {
  const DecodeModule* module = nullptr;
  std::string why;
};

Loaded load() {
  Loaded loaded;
  std::string tried;
  for (const auto& path : candidates()) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* e = ::dlerror();
      tried = e ? e : path.string();
      continue;
    }
    using Entry = const DecodeModule* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, kDecodeModuleEntry));
    const DecodeModule* module = entry ? entry() : nullptr;
    if (module && module->version == DecodeModule::kVersion) {
      loaded.module = module;  // kept loaded for the rest of the process
      return loaded;
    }
    ::dlclose(handle);
    tried = path.string() + " is not this build's decoding module";
  }
  loaded.why = tried.empty() ? std::string("the decoding module ") + kDecodeModuleFile + " was not found" : tried;
  return loaded;
}

DecodeError unavailable(const std::string& why) {
  return DecodeError::unsupported("the decoding module could not be loaded: " + why);
}

}  // namespace

const DecodeModule* decode_module(std::string* why) {
  static std::once_flag once;
  static Loaded loaded;
  std::call_once(once, [] { loaded = load(); });
  if (!loaded.module && why) *why = loaded.why;
  return loaded.module;
}

bool is_audio_file_name(const std::filesystem::path& path) {
  // Without the module the name passes, so that opening the file tells why
  // nothing can be decoded.
  const auto* module = decode_module();
  return module ? module->is_audio_file_name(path) : true;
}

Result<AudioClip, DecodeError> decode_audio_file(const std::filesystem::path& path) {
  std::string why;
  const auto* module = decode_module(&why);
  if (!module) return err(unavailable(why));
  return module->decode_audio_file(path);
}

Result<AudioClip, DecodeError> decode_audio_bytes(std::string_view bytes, std::string_view extension) {
  std::string why;
  const auto* module = decode_module(&why);
  if (!module) return err(unavailable(why));
  return module->decode_audio_bytes(bytes, extension);
}

Result<AudioClip, ProviderError> decode_wav_bytes(std::string_view bytes) {
  std::string why;
  const auto* module = decode_module(&why);
  if (!module) return err(ProviderError::bad_answer(unavailable(why).message()));
  return module->decode_wav_bytes(bytes);
}

}  // namespace talvio
