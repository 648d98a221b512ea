#include "state/app_state.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <variant>

#include "store/atomic_file.hpp"

namespace talvio::desktop {

namespace fs = std::filesystem;

namespace {

std::string os_message(int error) { return std::error_code(error, std::system_category()).message(); }

// A settings file is a few KiB; one beyond this is damaged, whatever it
// holds, and is never read into memory.
constexpr off_t kMaxSettingsBytes = 4 * 1024 * 1024;

// Why the file's content cannot be settings, before a byte is read.
struct NotSettings {
  std::string why;
};

// The whole file, read with calls that report every failure: a folder opens
// like a file but fails on read (EISDIR) instead of looking empty. The error
// is the errno value, or why the file is no settings file at all (not a
// regular file, or too large). The open never blocks (a FIFO there would
// hang the start).
Result<std::string, std::variant<int, NotSettings>> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return err(int(errno));
  struct stat status;
  if (::fstat(fd, &status) != 0) {
    int error = errno;
    ::close(fd);
    return err(int(error));
  }
  if (S_ISDIR(status.st_mode)) {
    ::close(fd);
    return err(int(EISDIR));
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    return err(NotSettings{"not a regular file"});
  }
  if (status.st_size > kMaxSettingsBytes) {
    ::close(fd);
    return err(NotSettings{"larger than " + std::to_string(kMaxSettingsBytes) + " bytes"});
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return err(int(error));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // A file that grows while it is read is no more trusted than a large one.
    if (bytes.size() > static_cast<std::size_t>(kMaxSettingsBytes)) {
      ::close(fd);
      return err(NotSettings{"larger than " + std::to_string(kMaxSettingsBytes) + " bytes"});
    }
  }
  ::close(fd);
  return bytes;
}

// "settings.json" with its extension replaced by "json.invalid", then
// "json.invalid-2", "-3", …
fs::path invalid_candidate(const fs::path& path, std::uint64_t n) {
  fs::path candidate = path;
  candidate.replace_extension(n == 1 ? "json.invalid" : "json.invalid-" + std::to_string(n));
  return candidate;
}

// Renames without ever replacing an existing file: the status check before
// it cannot rule out a file appearing in between. The error is the errno
// value; EEXIST means the name was taken after all.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int error = errno;
  if (error != EINVAL && error != ENOSYS) return error;
  // A file system without the no-replace flag: a hard link also refuses an
  // existing name.
  if (::link(from.c_str(), to.c_str()) != 0) {
    error = errno;
    if (error != EPERM && error != EOPNOTSUPP && error != ENOSYS) return error;
    // Nor hard links (some FUSE and network mounts): a plain rename after a
    // check is all such a file system offers; the check is the best guard
    // there is against replacing a file.
    struct stat status;
    if (::lstat(to.c_str(), &status) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    if (::rename(from.c_str(), to.c_str()) != 0) return errno;
    return 0;
  }
  if (::unlink(from.c_str()) != 0) {
    error = errno;
    ::unlink(to.c_str());
    return error;
  }
  return 0;
}

// Moves the invalid file to the first name that does not exist. Only "does
// not exist" counts as free: a name whose status cannot be read for another
// reason is not taken over, and the move fails instead of guessing.
Result<fs::path, SettingsError> move_aside(const fs::path& path) {
  for (std::uint64_t n = 1;; ++n) {
    fs::path candidate = invalid_candidate(path, n);
    struct stat status;
    if (::lstat(candidate.c_str(), &status) == 0) continue;
    if (errno != ENOENT) return err(SettingsError::io(path.string(), os_message(errno)));
    int error = rename_no_replace(path, candidate);
    if (error == 0) return candidate;
    if (error == EEXIST) continue;
    return err(SettingsError::io(path.string(), os_message(error)));
  }
}

}  // namespace

Status<SettingsError> AppState::save(const Settings& settings) const {
  auto text = settings_to_file_text(settings);
  if (!text.ok()) return err(SettingsError::invalid(settings_path_.string(), text.error()));
  auto written = write_file_atomic(settings_path_, *text);
  if (!written.ok()) return err(SettingsError::io(settings_path_.string(), written.error().message()));
  return {};
}

Result<std::optional<Settings>, SettingsError> read_settings_file(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes.ok()) {
    if (auto* kind = std::get_if<NotSettings>(&bytes.error())) {
      return err(SettingsError::invalid(path.string(), kind->why));
    }
    const int error = std::get<int>(bytes.error());
    if (error == ENOENT) return std::optional<Settings>();
    return err(SettingsError::io(path.string(), os_message(error)));
  }
  auto settings = deserialize_settings(*bytes);
  if (!settings.ok()) return err(SettingsError::invalid(path.string(), settings.error()));
  return std::optional<Settings>(std::move(settings).value());
}

Result<SettingsLoad, SettingsError> load_settings_file(const fs::path& path) {
  auto read = read_settings_file(path);
  if (read.ok()) {
    if (*read) return SettingsLoad{SettingsLoad::Kind::Loaded, std::move(**read), {}};
    return SettingsLoad{SettingsLoad::Kind::Missing, Settings{}, {}};
  }
  if (read.error().kind == SettingsError::Kind::Io) return err(std::move(read).error());
  auto moved = move_aside(path);
  if (!moved.ok()) return err(std::move(moved).error());
  return SettingsLoad{SettingsLoad::Kind::Recovered, Settings{}, std::move(moved).value()};
}

Result<std::shared_ptr<AppState>, SettingsError> load_settings_store(const fs::path& path) {
  auto load = load_settings_file(path);
  if (!load.ok()) return err(std::move(load).error());
  std::optional<fs::path> recovered;
  if (load->kind == SettingsLoad::Kind::Recovered) {
    std::fprintf(stderr, "talvio: the settings file was invalid and was moved to %s; defaults apply\n",
                 load->moved_to.c_str());
    std::fflush(stderr);
    recovered = load->moved_to;
  }
  Settings settings = std::move(load->settings);
  normalize_dictation_models(settings.dictation);
  return std::make_shared<AppState>(path, std::move(recovered), std::move(settings));
}

Status<SettingsError> write_settings_file(const AppState& state, const Settings& settings) {
  return state.save(settings);
}

Settings settings_snapshot(const AppState& state) { return state.snapshot(); }

Result<Settings, SettingsError> replace_settings(AppState& state, Settings settings) {
  return state.change([&settings](const Settings& current) {
    Settings next = std::move(settings);
    next.data_processing_consent = current.data_processing_consent;
    next.dictation.shortcut = current.dictation.shortcut;
    normalize_dictation_models(next.dictation);
    return next;
  });
}

Result<Settings, SettingsError> set_consent_setting(AppState& state, std::optional<bool> consent) {
  return state.change([consent](const Settings& current) {
    Settings next = current;
    next.data_processing_consent = consent;
    return next;
  });
}

Result<Settings, SettingsError> store_shortcut_setting(AppState& state, std::optional<std::string> shortcut) {
  return state.change([&shortcut](const Settings& current) {
    Settings next = current;
    next.dictation.shortcut = std::move(shortcut);
    return next;
  });
}

}  // namespace talvio::desktop
