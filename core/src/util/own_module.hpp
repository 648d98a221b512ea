// The program's own modules: parts of the core built as shared objects of
// their own together with the libraries only they need (decoding, sound,
// the credential store), loaded the first time they are used, so that a
// start that never uses them does not map those libraries.
//
// Each module exports one C function giving a table whose first member is
// an int version. Both sides are built from the same sources by the same
// compiler, so C++ types cross as they are.
#pragma once

#include <mutex>
#include <string>

namespace talvio {

// Finds `file` beside the program, in the lib folder beside the program's
// folder (build/desktop/talvio and build/lib/, versions/<v>/bin/talvio and
// versions/<v>/lib/), or, for a program inside this build's folder only, in
// this build's module folder; loads it and gives the table of its `entry` when that table has
// `version`. Otherwise nullptr, with `why` telling what was tried. The module
// stays loaded for the rest of the process.
const void* load_own_module(const char* file, const char* entry, int version, std::string& why);

// The table of module `file` (its `Table::kVersion`), loaded once by the
// first call; nullptr, with `why` set when given, when it cannot be loaded.
// Later calls give the same answer.
template <class Table>
const Table* own_module(const char* file, const char* entry, std::string* why) {
  struct Loaded {
    const Table* table = nullptr;
    std::string why;
  };
  static std::once_flag once;
  static Loaded loaded;
  std::call_once(once, [file, entry] {
    loaded.table = static_cast<const Table*>(load_own_module(file, entry, Table::kVersion, loaded.why));
  });
  if (!loaded.table && why) *why = loaded.why;
  return loaded.table;
}

}  // namespace talvio
