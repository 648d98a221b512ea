// Small whole-file helpers of the stores: read a file into memory, look at
// a file's size and first bytes, delete a file where a missing one counts as
// success, and move a file that can never be read out of the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "util/result.hpp"

namespace talvio {

// Whether a symbolic link in the file's place is followed or refused (the
// open fails with ELOOP, std::errc::too_many_symbolic_link_levels).
enum class Links { Follow, Refuse };

// Which file a name stood for when it was looked at: its device, inode,
// size and time of last change. The same name with another identity is
// another file (a rename puts a new inode under the name).
struct FileId {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  long long size = 0;
  long long seconds = 0;
  long nanoseconds = 0;
  unsigned mode = 0;  // st_mode: the kind of file and its permissions
  bool operator==(const FileId&) const = default;
};

// What lies under `path` itself (a link is not followed): its identity;
// none when nothing is there (or the path cannot be looked at).
std::optional<FileId> file_id(const std::filesystem::path& path);

// The whole content of a regular file of at most `max_bytes`; the error is
// the operating system's (a missing file is
// std::errc::no_such_file_or_directory), std::errc::is_a_directory for a
// folder, std::errc::invalid_argument for anything else but a regular file
// (a FIFO is never waited on) and std::errc::file_too_large beyond the
// bound. The bound holds while reading too: a file that grows after it was
// looked at is refused once it passes `max_bytes`, never read on.
// With `id`, the identity of the file read is stored there (from the opened
// file, so it is the one whose bytes came back).
Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path,
                                                     std::size_t max_bytes = SIZE_MAX,
                                                     Links links = Links::Follow, FileId* id = nullptr);

// A regular file's size and its first (at most) `head_bytes` bytes, read
// without following a link; the errors are read_whole_file's.
struct FileHead {
  std::uintmax_t size = 0;
  std::string head;
};
Result<FileHead, std::error_code> read_file_head(const std::filesystem::path& path, std::size_t head_bytes);

// Deletes a file; a file that is not there is success.
Status<std::error_code> remove_file_if_present(const std::filesystem::path& path);

// How many files moved aside are kept of each kind: enough to look into a
// fault that repeats, without a folder filling up with them.
inline constexpr std::size_t kAsideKept = 3;

// Which files moved aside count as one kind for that bound: those of the
// same file name (the draft). Kept recordings are never moved aside: each
// is the only copy of what was said, and one that the key at hand cannot
// open is most likely sealed with a key that may come back.
enum class AsideKind { SameName };

// Renames `path` in its own folder to "<name>.unreadable-<unix seconds>"
// (then "...-<seconds>-2", "-3", ... while that name is taken), never
// replacing anything; the new path, or the operating system's error. Then
// only the `keep` newest files moved aside of its kind stay in that folder
// (prune_aside), the one just moved aside always among them.
Result<std::filesystem::path, std::error_code> move_aside_unreadable(const std::filesystem::path& path,
                                                                     AsideKind kind = AsideKind::SameName,
                                                                     std::size_t keep = kAsideKept);

// Removes all but the `keep` newest files moved aside of `path`'s kind in
// its folder, newest by the files' own times (their last change of
// content: a name's seconds say nothing once the clock was set back).
// The bound is for what is nobody's texts (junk, a file cut short, a link).
// Never removed, nor counted: `spared` (the file just moved aside), a
// folder, a file that the disk will not give back (no read permission, a
// read error: set aside because the disk refused it, readable again once
// the disk allows), and a whole sealed file (one that did not open with the
// key at hand is most likely sealed with a key that may come back). Best
// effort.
void prune_aside(const std::filesystem::path& path, AsideKind kind, std::size_t keep = kAsideKept,
                 const std::filesystem::path& spared = {});

bool is_not_found(const std::error_code& ec);

}  // namespace talvio
