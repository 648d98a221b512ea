#include "update/unpack.hpp"

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "util/child_process.hpp"

namespace talvio::update {
namespace fs = std::filesystem;
namespace {

// A listing longer than this is no update of ours (it has a few dozen
// members); reading stops there instead of holding it all.
constexpr std::size_t kMaxListing = 8u << 20;

// tar and the gzip it starts see only this: TAR_OPTIONS, GZIP, a PATH that
// leads to other tools or a locale that changes the listing cannot reach them.
const std::vector<std::string> kTarEnvironment = {"PATH=/usr/bin:/bin", "LC_ALL=C"};

// tar as a child that never outlives the program: it gets SIGKILL when the
// thread that started it ends (the program crashed or was killed), and it is
// killed and reaped on every way out of run_tar.
class TarChild {
 public:
  explicit TarChild(pid_t pid) : pid_(pid) {}
  TarChild(const TarChild&) = delete;
  TarChild& operator=(const TarChild&) = delete;
  ~TarChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait();
  }
  // Its wait status, once it ended; none when waiting failed.
  std::optional<int> wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return std::nullopt;
    }
    pid_ = -1;
    return status;
  }
  void kill() { ::kill(pid_, SIGKILL); }

 private:
  pid_t pid_;
};

// A descriptor closed on every way out.
struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Runs tar with `args` (no shell) on the archive as its standard input, its
// output into `out` when given.
Status<std::string> run_tar(const ArchiveFile& archive, std::vector<std::string> args, std::string* out) {
  // Each run reads the archive from its start.
  if (::lseek(archive.fd(), 0, SEEK_SET) != 0) {
    return err("could not read the update archive: " + std::error_code(errno, std::generic_category()).message());
  }
  OwnedFd read_end, write_end;
  if (out) {
    int pipe_fds[2] = {-1, -1};
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return err(std::string("could not start tar: no pipe"));
    read_end.fd = pipe_fds[0];
    write_end.fd = pipe_fds[1];
  }
  ChildStart start;
  start.program = "/bin/tar";
  start.args = std::move(args);
  start.environment = kTarEnvironment;
  start.in = archive.fd();
  start.out = out ? write_end.fd : kNullStream;
  // tar's own complaints are not the user's concern; the result says enough.
  start.err = kNullStream;
  start.tie = ChildTie::Bound;
  auto started = start_child(start);
  write_end.reset();
  if (!started.ok()) return err("could not unpack the update: " + started.error());
  TarChild tar(*started);
  bool too_long = false;
  if (out) {
    std::array<char, 65536> buf;
    for (;;) {
      const ssize_t n = ::read(read_end.fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out->append(buf.data(), static_cast<std::size_t>(n));
      if (out->size() > kMaxListing) {
        too_long = true;
        tar.kill();
        break;
      }
    }
    read_end.reset();
  }
  const auto status = tar.wait();
  if (!status) return err(std::string("could not wait for tar"));
  if (too_long) return err(std::string("the update archive holds far too many members"));
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return err(std::string("the update archive could not be unpacked"));
  }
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

std::string without_trailing_slash(fs::path p) {
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Every entry under `root` once more as it lies on disk: nothing but files
// the owner can read and folders that can be removed again; each one
// written to disk.
Status<std::string> check_and_sync_tree(const fs::path& root) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    const auto relative = path.lexically_relative(root).string();
    const auto status = fs::symlink_status(path, ec);
    if (ec) break;
    if (fs::is_symlink(status)) return err("the unpacked update holds a symbolic link: " + relative);
    if (fs::is_directory(status)) {
      if ((status.permissions() & fs::perms::owner_all) != fs::perms::owner_all) {
        return err("the unpacked update holds a folder that could not be removed again: " + relative);
      }
    } else if (!fs::is_regular_file(status)) {
      return err("the unpacked update holds a special file: " + relative);
    } else if ((status.permissions() & fs::perms::owner_read) == fs::perms::none) {
      return err("the unpacked update holds a file that its owner cannot read: " + relative);
    }
    if (!sync_path(path)) return err("could not write the update to disk: " + relative);
  }
  if (ec) return err("could not read the unpacked update: " + ec.message());
  if (!sync_path(root)) return err(std::string("could not write the update to disk"));
  return {};
}

// The parts of an ELF file the program check reads, through pread from a
// descriptor it owns.
class ElfFile {
 public:
  explicit ElfFile(int fd) : fd_(fd) {
    if (fd_ < 0) return;
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = static_cast<std::uint64_t>(st.st_size);
    // A short file leaves the rest zero, which no check takes for ELF.
    if (::pread(fd_, header_.data(), header_.size(), 0) < 0) header_ = {};
  }
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;
  ~ElfFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool is_elf() const {
    return header_[EI_MAG0] == ELFMAG0 && header_[EI_MAG1] == ELFMAG1 && header_[EI_MAG2] == ELFMAG2 &&
           header_[EI_MAG3] == ELFMAG3;
  }
  int elf_class() const { return header_[EI_CLASS]; }
  int data() const { return header_[EI_DATA]; }
  // Whether the header's numbers can be read: a known class and byte order.
  bool readable() const {
    return (elf_class() == ELFCLASS32 || elf_class() == ELFCLASS64) &&
           (data() == ELFDATA2LSB || data() == ELFDATA2MSB);
  }
  unsigned type() const { return static_cast<unsigned>(number(header_.data() + 16, 2)); }
  unsigned machine() const { return static_cast<unsigned>(number(header_.data() + 18, 2)); }

  // The program loader PT_INTERP names; empty when it names none (a static
  // program). The error says what of the program headers cannot be read.
  Result<std::string, std::string> interpreter() const {
    const bool wide = elf_class() == ELFCLASS64;
    const std::uint64_t table = wide ? number(header_.data() + 32, 8) : number(header_.data() + 28, 4);
    const std::uint64_t entry = number(header_.data() + (wide ? 54 : 42), 2);
    const std::uint64_t count = number(header_.data() + (wide ? 56 : 44), 2);
    const std::uint64_t needed = wide ? 56 : 32;
    if (count == 0) return std::string();
    if (entry < needed || table > size_ || count > (size_ - table) / entry) {
      return err(std::string("has program headers that lie outside the file"));
    }
    for (std::uint64_t i = 0; i < count; ++i) {
      std::array<unsigned char, 56> h{};
      if (!read_at(table + i * entry, h.data(), needed)) {
        return err(std::string("has program headers that cannot be read"));
      }
      if (number(h.data(), 4) != PT_INTERP) continue;
      const std::uint64_t offset = wide ? number(h.data() + 8, 8) : number(h.data() + 4, 4);
      const std::uint64_t length = wide ? number(h.data() + 32, 8) : number(h.data() + 16, 4);
      if (length == 0 || length > 4096 || offset > size_ || length > size_ - offset) {
        return err(std::string("names a program loader that lies outside the file"));
      }
      std::string path(length, '\0');
      if (!read_at(offset, path.data(), length)) return err(std::string("names a program loader that cannot be read"));
      path.resize(std::strlen(path.c_str()));
      if (path.empty()) return err(std::string("names an empty program loader"));
      return path;
    }
    return std::string();
  }

 private:
  bool read_at(std::uint64_t offset, void* into, std::size_t size) const {
    return fd_ >= 0 && ::pread(fd_, into, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
  }
  std::uint64_t number(const unsigned char* at, int size) const {
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i) {
      const int byte = data() == ELFDATA2MSB ? i : size - 1 - i;
      value = (value << 8) | at[byte];
    }
    return value;
  }

  int fd_;
  std::uint64_t size_ = 0;
  std::array<unsigned char, 64> header_{};
};

std::string class_text(int elf_class) {
  if (elf_class == ELFCLASS32) return "32-bit";
  if (elf_class == ELFCLASS64) return "64-bit";
  return "unknown-class";
}

std::string order_text(int data) {
  if (data == ELFDATA2LSB) return "little-endian";
  if (data == ELFDATA2MSB) return "big-endian";
  return "unknown-byte-order";
}

std::string type_text(unsigned type) {
  switch (type) {
    case ET_NONE: return "no type";
    case ET_REL: return "a relocatable object";
    case ET_CORE: return "a core dump";
    default: return "not a program";
  }
}

}  // namespace

bool sync_path(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

Result<std::vector<ArchiveMember>, std::string> list_archive(const ArchiveFile& archive) {
  std::string listing;
  auto listed = run_tar(archive, {"-tvz", "-f", "-", "--quoting-style=c", "--numeric-owner", "--full-time"}, &listing);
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

std::optional<std::string> refuse_member(const ArchiveMember& member, const std::vector<std::string>& files) {
  auto refused = [&](const std::string& what) {
    std::string text = "the update archive holds " + what + ": " + member.name;
    if (!member.link.empty()) text += (member.type == 'h' ? " link to " : " -> ") + member.link;
    return text;
  };
  switch (member.type) {
    case '-': case 'd': case 'h': break;
    // Our archives hold none, and each link of a chain can look inside
    // while the chain leads out.
    case 'l': return refused("a symbolic link");
    case 'c': case 'b': return refused("a device node");
    case 'p': return refused("a named pipe");
    default: return refused("a member that is neither a file, a folder nor a hard link");
  }
  if (member.name.empty()) return refused("a member without a name");
  if (member.name.front() == '/') return refused("a member with an absolute name");
  const auto name = clean_relative(member.name);
  if (!name) return refused("a member whose name climbs out of its folder");
  if (member.type == 'd' && !member.mode.starts_with("rwx")) {
    return refused("a folder that could not be removed again");
  }
  if (member.type == '-' && !member.mode.starts_with("r")) return refused("a file that its owner cannot read");
  if (member.type == 'h') {
    // Only to a file listed before it: a hard link to a link is a link.
    const auto target = clean_relative(member.link);
    if (!target || std::find(files.begin(), files.end(), without_trailing_slash(*target)) == files.end()) {
      return refused("a hard link to something other than a file of the update");
    }
  }
  return std::nullopt;
}

Status<std::string> unpack_archive(const ArchiveFile& archive, const fs::path& into) {
  auto members = list_archive(archive);
  if (!members.ok()) return err(std::move(members).error());
  std::vector<std::string> files;
  for (const auto& m : *members) {
    if (auto refused = refuse_member(m, files)) return err(std::move(*refused));
    if (m.type == '-') files.push_back(without_trailing_slash(*clean_relative(m.name)));
  }
  auto unpacked = run_tar(archive, {"-xz", "-f", "-", "-C", into.string(), "--no-same-owner", "--no-same-permissions"},
                          nullptr);
  if (!unpacked.ok()) return unpacked;
  return check_and_sync_tree(into);
}

Status<std::string> check_program_for_this_machine(const fs::path& program) {
  const std::string what = "the update's bin/talvio";
  const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return err(what + " cannot be read: " + std::error_code(errno, std::generic_category()).message());
  const ElfFile theirs{fd};
  const int own_fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  const ElfFile own{own_fd};
  if (!theirs.is_elf()) return err(what + " is not a program (it has no ELF header)");
  // Without our own header to compare with, the update is not refused for it.
  if (own.is_elf()) {
    if (theirs.elf_class() != own.elf_class()) {
      return err(what + " is a " + class_text(theirs.elf_class()) + " program (ELF class " +
                 std::to_string(theirs.elf_class()) + "); this system runs " + class_text(own.elf_class()) +
                 " programs (class " + std::to_string(own.elf_class()) + ")");
    }
    if (theirs.data() != own.data()) {
      return err(what + " is a " + order_text(theirs.data()) + " program (ELF data " + std::to_string(theirs.data()) +
                 "); this system runs " + order_text(own.data()) + " programs (data " + std::to_string(own.data()) +
                 ")");
    }
    if (theirs.machine() != own.machine()) {
      return err(what + " is a program for another machine (ELF machine " + std::to_string(theirs.machine()) +
                 "); this system runs machine " + std::to_string(own.machine()));
    }
  }
  if (!theirs.readable()) return err(what + "'s ELF header cannot be read");
  if (theirs.type() != ET_EXEC && theirs.type() != ET_DYN) {
    return err(what + " is not a program but an ELF file of type " + std::to_string(theirs.type()) + " (" +
               type_text(theirs.type()) + "); a program has type 2 (an executable) or 3 (a shared object)");
  }
  auto interpreter = theirs.interpreter();
  if (!interpreter.ok()) return err(what + " " + interpreter.error());
  if (!interpreter->empty()) {
    struct stat st {};
    const bool present = interpreter->front() == '/' && ::stat(interpreter->c_str(), &st) == 0 &&
                         S_ISREG(st.st_mode) && ::access(interpreter->c_str(), X_OK) == 0;
    if (!present) {
      return err(what + " needs the program loader " + *interpreter + ", which this system does not have");
    }
  }
  return {};
}

}  // namespace talvio::update
