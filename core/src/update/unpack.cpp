#include "update/unpack.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace talvio::update {
namespace fs = std::filesystem;
namespace {

// A listing longer than this is no update of ours (it has a few dozen
// members); reading stops there instead of holding it all.
constexpr std::size_t kMaxListing = 8u << 20;

// tar and the gzip it starts see only this: TAR_OPTIONS, GZIP, a PATH that
// leads to other tools or a locale that changes the listing cannot reach them.
char kPath[] = "PATH=/usr/bin:/bin";
char kLocale[] = "LC_ALL=C";
char* kTarEnvironment[] = {kPath, kLocale, nullptr};

// Runs tar with `args` (no shell), its output into `out` when given.
Status<std::string> run_tar(std::vector<std::string> args, std::string* out) {
  std::vector<char*> argv;
  std::string name = "tar";
  argv.push_back(name.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  if (out && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return err(std::string("could not start tar: no pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // tar's own complaints are not the user's concern; the result says enough.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // A program that ignores SIGPIPE (for its sockets) would pass that on.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, "/bin/tar", &actions, &attributes, argv.data(), kTarEnvironment);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (out) ::close(pipe_fds[1]);
  if (rc != 0) {
    if (out) ::close(pipe_fds[0]);
    return err("could not start tar to unpack the update: " + std::error_code(rc, std::generic_category()).message());
  }
  bool too_long = false;
  if (out) {
    std::array<char, 65536> buf;
    for (;;) {
      const ssize_t n = ::read(pipe_fds[0], buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out->append(buf.data(), static_cast<std::size_t>(n));
      if (out->size() > kMaxListing) {
        too_long = true;
        ::kill(pid, SIGKILL);
        break;
      }
    }
    ::close(pipe_fds[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return err(std::string("could not wait for tar"));
  }
  if (too_long) return err(std::string("the update archive holds far too many members"));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return err(std::string("the update archive could not be unpacked"));
  return {};
}

// Reads a C-quoted text ("a\tb\"c\101") at `pos`, moving `pos` past it.
std::optional<std::string> unquote(std::string_view line, std::size_t& pos) {
  if (pos >= line.size() || line[pos] != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = pos + 1; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      pos = i + 1;
      return out;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= line.size()) return std::nullopt;
    const char e = line[i];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      default:
        if (e >= '0' && e <= '7') {
          int value = 0;
          std::size_t digits = 0;
          while (digits < 3 && i < line.size() && line[i] >= '0' && line[i] <= '7') {
            value = value * 8 + (line[i] - '0');
            ++i;
            ++digits;
          }
          --i;
          out += static_cast<char>(value);
        } else {
          out += e;  // \\, \", \? and the like stand for themselves
        }
    }
  }
  return std::nullopt;
}

// One line of `tar -tv --quoting-style=c --numeric-owner --full-time`:
//   drwxr-xr-x 0/0   0 2026-12-01 10:00:00 "name"
//   lrwxrwxrwx 0/0   0 2026-12-01 10:00:00 "name" -> "target"
//   hrw-r--r-- 0/0   0 2026-12-01 10:00:00 "name" link to "target"
std::optional<ArchiveMember> parse_line(std::string_view line) {
  std::size_t pos = 0;
  auto token = [&]() -> std::string_view {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    const std::size_t start = pos;
    while (pos < line.size() && line[pos] != ' ') ++pos;
    return line.substr(start, pos - start);
  };
  const std::string_view mode = token();
  if (mode.size() < 10) return std::nullopt;
  for (int i = 0; i < 4; ++i) {  // owner, size, date, time
    if (token().empty()) return std::nullopt;
  }
  if (pos >= line.size() || line[pos] != ' ') return std::nullopt;
  ++pos;
  ArchiveMember member;
  member.type = mode[0];
  member.mode = std::string(mode.substr(1, 9));
  auto name = unquote(line, pos);
  if (!name) return std::nullopt;
  member.name = std::move(*name);
  const std::string_view rest = line.substr(pos);
  for (std::string_view arrow : {std::string_view(" -> "), std::string_view(" link to ")}) {
    if (rest.starts_with(arrow)) {
      pos += arrow.size();
      auto link = unquote(line, pos);
      if (!link) return std::nullopt;
      member.link = std::move(*link);
      break;
    }
  }
  if (pos != line.size()) return std::nullopt;
  return member;
}

// A relative name without ".." components, or none.
std::optional<fs::path> clean_relative(const std::string& name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  const fs::path path(name);
  for (const auto& part : path) {
    if (part == "..") return std::nullopt;
  }
  return path.lexically_normal();
}

bool stays_inside(const fs::path& relative) {
  const auto normal = relative.lexically_normal();
  return !normal.empty() && !normal.is_absolute() && *normal.begin() != "..";
}

std::string without_trailing_slash(fs::path p) {
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Every entry under `root` once more as it lies on disk: nothing but files,
// folders that can be removed again and links that stay inside; each one
// written to disk.
Status<std::string> check_and_sync_tree(const fs::path& root) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    const auto relative = path.lexically_relative(root).string();
    const auto status = fs::symlink_status(path, ec);
    if (ec) break;
    if (fs::is_symlink(status)) {
      const fs::path target = fs::read_symlink(path, ec);
      if (ec) break;
      if (target.is_absolute() || !stays_inside(path.parent_path().lexically_relative(root) / target)) {
        return err("the unpacked update holds a link that leads out of the version: " + relative);
      }
      continue;  // a link itself cannot be synced; its folder is
    }
    if (fs::is_directory(status)) {
      if ((status.permissions() & fs::perms::owner_all) != fs::perms::owner_all) {
        return err("the unpacked update holds a folder that could not be removed again: " + relative);
      }
    } else if (!fs::is_regular_file(status)) {
      return err("the unpacked update holds a special file: " + relative);
    }
    if (!sync_path(path)) return err("could not write the update to disk: " + relative);
  }
  if (ec) return err("could not read the unpacked update: " + ec.message());
  if (!sync_path(root)) return err(std::string("could not write the update to disk"));
  return {};
}

}  // namespace

bool sync_path(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

Result<std::vector<ArchiveMember>, std::string> list_archive(const fs::path& archive) {
  std::string listing;
  auto listed = run_tar({"-tvzf", archive.string(), "--quoting-style=c", "--numeric-owner", "--full-time"}, &listing);
  if (!listed.ok()) return err(std::move(listed).error());
  std::vector<ArchiveMember> members;
  std::size_t start = 0;
  while (start < listing.size()) {
    auto end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    auto member = parse_line(std::string_view(listing).substr(start, end - start));
    if (!member) return err(std::string("the update archive's list of members could not be read"));
    members.push_back(std::move(*member));
    start = end + 1;
  }
  return members;
}

std::optional<std::string> refuse_member(const ArchiveMember& member, const std::vector<std::string>& links) {
  auto refused = [&](const std::string& what) {
    std::string text = "the update archive holds " + what + ": " + member.name;
    if (!member.link.empty()) text += " -> " + member.link;
    return text;
  };
  switch (member.type) {
    case '-': case 'd': case 'l': case 'h': break;
    case 'c': case 'b': return refused("a device node");
    case 'p': return refused("a named pipe");
    default: return refused("a member that is neither a file, a folder nor a link");
  }
  if (member.name.empty()) return refused("a member without a name");
  if (member.name.front() == '/') return refused("a member with an absolute name");
  const auto name = clean_relative(member.name);
  if (!name) return refused("a member whose name climbs out of its folder");
  // A member below a link would be written wherever the link leads.
  const std::string own = without_trailing_slash(*name);
  for (const auto& link : links) {
    if (own != link && own.starts_with(link + "/")) return refused("a member below a link");
  }
  if (member.type == 'd' && !member.mode.starts_with("rwx")) {
    return refused("a folder that could not be removed again");
  }
  if (member.type == 'l') {
    const fs::path target(member.link);
    if (member.link.empty() || target.is_absolute() || !stays_inside(name->parent_path() / target)) {
      return refused("a link that leads out of the version");
    }
  }
  if (member.type == 'h' && !clean_relative(member.link)) return refused("a link that leads out of the version");
  return std::nullopt;
}

Status<std::string> unpack_archive(const fs::path& archive, const fs::path& into) {
  auto members = list_archive(archive);
  if (!members.ok()) return err(std::move(members).error());
  std::vector<std::string> links;
  for (const auto& m : *members) {
    if (m.type == 'l') {
      if (auto name = clean_relative(m.name)) links.push_back(without_trailing_slash(*name));
    }
  }
  for (const auto& m : *members) {
    if (auto refused = refuse_member(m, links)) return err(std::move(*refused));
  }
  auto unpacked = run_tar({"-xzf", archive.string(), "-C", into.string(), "--no-same-owner", "--no-same-permissions"},
                          nullptr);
  if (!unpacked.ok()) return unpacked;
  return check_and_sync_tree(into);
}

Status<std::string> check_program_for_this_machine(const fs::path& program) {
  auto header = [](const fs::path& path) {
    std::array<unsigned char, 20> bytes{};
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
    return in.gcount() == static_cast<std::streamsize>(bytes.size()) ? bytes : std::array<unsigned char, 20>{};
  };
  const auto own = header("/proc/self/exe");
  const auto theirs = header(program);
  auto is_elf = [](const std::array<unsigned char, 20>& h) {
    return h[0] == 0x7f && h[1] == 'E' && h[2] == 'L' && h[3] == 'F';
  };
  if (!is_elf(theirs)) return err(std::string("the update's bin/talvio is not a program (it has no ELF header)"));
  // Without our own header to compare with, the update is not refused for it.
  if (!is_elf(own)) return {};
  const bool little = own[5] == 1;
  auto half = [little](const std::array<unsigned char, 20>& h, int at) {
    return little ? h[at] | (h[at + 1] << 8) : (h[at] << 8) | h[at + 1];
  };
  const int type = half(theirs, 16);
  if (theirs[4] != own[4] || theirs[5] != own[5] || half(theirs, 18) != half(own, 18) || (type != 2 && type != 3)) {
    return err("the update's bin/talvio is a program for another machine (ELF class " + std::to_string(theirs[4]) +
               ", machine " + std::to_string(half(theirs, 18)) + "; this one runs class " + std::to_string(own[4]) +
               ", machine " + std::to_string(half(own, 18)) + ")");
  }
  return {};
}

}  // namespace talvio::update
