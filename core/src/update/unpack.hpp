// Unpacking an update archive (a gzip-compressed tar) into a fresh folder,
// and checking what came out before anything is switched to it.
//
// tar runs with a fixed environment (so TAR_OPTIONS, a changed PATH or a
// locale cannot change what it does), reads the archive from the one
// descriptor it was verified through, holds no other descriptor of the
// program's (util/child_process.hpp), and ends with the program that started
// it. Its list of members is read first: only regular files the owner can
// read, folders the owner can remove again and hard links to such files are
// unpacked, under relative names without "..". Our archives hold no
// symbolic links, and an update with one is refused: each link of a chain
// can look inside while the chain leads out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/download_file.hpp"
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
Result<std::vector<ArchiveMember>, std::string> list_archive(const ArchiveFile& archive);

// Why a member may not be unpacked, or none when it may. `files` names the
// regular files listed before it (the only members a hard link may name).
std::optional<std::string> refuse_member(const ArchiveMember& member, const std::vector<std::string>& files);

// Lists, checks and unpacks `archive` into the existing empty folder `into`,
// then checks the unpacked tree again and writes it to disk (fsync of every
// file and folder).
Status<std::string> unpack_archive(const ArchiveFile& archive, const std::filesystem::path& into);

// Whether `program` is an ELF program that can start here: the same class,
// byte order and machine as the running program, an executable or shared
// object, and its program loader (PT_INTERP), if it names one, present on
// this system. The error names the values that differ.
Status<std::string> check_program_for_this_machine(const std::filesystem::path& program);

// fsync of one file or folder; false when it could not be opened or synced.
bool sync_path(const std::filesystem::path& path);

}  // namespace talvio::update
