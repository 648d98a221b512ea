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

std::vector<std::filesystem::path> candidates(const char* file) {
  std::vector<std::filesystem::path> out;
  const auto here = own_folder();
  if (!here.empty()) {
    out.push_back(here / file);
    out.push_back(here.parent_path() / "lib" / file);
  }
#ifdef TALVIO_MODULE_DIR
  out.push_back(std::filesystem::path(TALVIO_MODULE_DIR) / file);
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
    if (table && *static_cast<const int*>(table) == version) return table;
    ::dlclose(handle);
    tried = path.string() + " is not this build's module";
  }
  why = tried.empty() ? std::string("the module ") + file + " was not found" : tried;
  return nullptr;
}

}  // namespace talvio
