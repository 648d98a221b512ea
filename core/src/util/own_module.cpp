/*
 * Loads a shared object that lies near the running executable and hands back the table its entry
 * function returns. load_own_module tries the paths from candidates in order and stops at the
 * first table whose leading int equals the wanted version. A path that fails to load or to match
 * overwrites the reason kept so far, so the caller hears about the last failure.
 */
#include "util/own_module.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace talvio {
namespace {

std::filesystem::path own_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

[[maybe_unused]] bool inside(const std::filesystem::path& folder, const std::filesystem::path& root) {
  std::error_code ec;
  const auto real_root = std::filesystem::weakly_canonical(root, ec);
  if (ec) return false;
  // With root /b/build, the folder /b/build/desktop gives "desktop" and counts as inside, while
  // /b/other gives "../other" and does not. The root is resolved first because the folder comes
  // from a resolved link and the comparison is purely textual.
  const auto relative = folder.lexically_relative(real_root);
  return !relative.empty() && *relative.begin() != "..";
}

std::vector<std::filesystem::path> candidates(const char* file) {
  std::vector<std::filesystem::path> out;
  const auto here = own_folder();
  if (!here.empty()) {
    out.push_back(here / file);
    out.push_back(here.parent_path() / "lib" / file);
  }
#if defined(TALVIO_MODULE_DIR) && defined(TALVIO_BUILD_DIR)
  // The build's module folder serves only programs run from the build
  // folder (its tests, say): an installed program loads its own tree's
  // modules or none, never those of whatever build happens to be beside it.
  if (!here.empty() && inside(here, TALVIO_BUILD_DIR)) out.push_back(std::filesystem::path(TALVIO_MODULE_DIR) / file);
#endif
  return out;
}

}  // namespace

const void* load_own_module(const char* file, const char* entry, int version, std::string& why) {
  std::string tried;
  for (const auto& path : candidates(file)) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* e = ::dlerror();
      tried = e ? e : path.string();
      continue;
    }
    using Entry = const void* (*)();
    auto get = reinterpret_cast<Entry>(::dlsym(handle, entry));
    const void* table = get ? get() : nullptr;
    // The table lies in the module's own memory, so a match returns with the handle still open;
    // only a rejected module is closed.
    if (table && *static_cast<const int*>(table) == version) return table;
    ::dlclose(handle);
    tried = path.string() + " is not this build's module";
  }
  why = tried.empty() ? std::string("the module ") + file + " was not found" : tried;
  return nullptr;
}

}  // namespace talvio
