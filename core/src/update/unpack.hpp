// Unpacking an update archive (a gzip-compressed tar) into a fresh folder,
// and checking what came out before anything is switched to it.
//
// tar runs with a fixed environment (so TAR_OPTIONS, a changed PATH or a
// locale cannot change what it does), and its list of members is read first:
// only regular files, folders and links that stay inside the folder are
// unpacked, under relative names without "..".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace talvio::update {

// One member as tar lists it.
struct ArchiveMember {
  char type = '?';   // '-' file, 'd' folder, 'l' symbolic link, 'h' hard link, others refused
  std::string mode;  // the nine permission letters, "rwxr-xr-x"
  std::string name;
  std::string link;  // the target of a link
};

// The members of `archive`; an error when tar cannot read it.
Result<std::vector<ArchiveMember>, std::string> list_archive(const std::filesystem::path& archive);

// Why a member may not be unpacked, or none when it may. `links` names the
// archive's symbolic links (no member may lie below one).
std::optional<std::string> refuse_member(const ArchiveMember& member, const std::vector<std::string>& links);

// Lists, checks and unpacks `archive` into the existing empty folder `into`,
// then checks the unpacked tree again and writes it to disk (fsync of every
// file and folder).
Status<std::string> unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& into);

// Whether `program` is an ELF program for the machine this one runs on (the
// same class, byte order and machine as the running program).
Status<std::string> check_program_for_this_machine(const std::filesystem::path& program);

// fsync of one file or folder; false when it could not be opened or synced.
bool sync_path(const std::filesystem::path& path);

}  // namespace talvio::update
