/*
 * Fetches one data key from the credential store through a separate process, with both ends of the
 * exchange here. The parent starts the command with its stdout on a pipe, collects output until
 * end of file or a deadline, reaps the process and turns the first line back into the store's
 * answer. The child checks its arguments, asks the store and prints that line. Writer and parser
 * share one small text protocol, so a change to a word or to the hex form has to be made on both
 * sides.
 */
#include "providers/data_key_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "providers/credential_key_store.hpp"

extern char** environ;

namespace talvio {
namespace {

// What the reader gets beyond the credential store's own limit before it
// is ended: its start and the module's loading.
constexpr std::chrono::milliseconds kStartAllowance = std::chrono::seconds(5);

// The loop variable is unsigned so that bytes from 0x80 up do not become negative indexes. Byte
// 0xAF gives c >> 4 = 10 and c & 15 = 15, so "af".
std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Accepts just what to_hex writes: an even count of digits in lower case. "0a" becomes 0 * 16 + 10
// = 10, while "0A" or "abc" gives nothing. Empty input is valid and gives an empty string.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]);
    const int lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Maps the user name from the command line back to its entry. Names other than those of the
// history and unsent keys give nothing, which makes the reader refuse them.
std::optional<KeyEntry> data_key_entry(std::string_view user_name) {
  for (KeyEntry entry : {KeyEntry::history_key(), KeyEntry::unsent_key()}) {
    if (key_entry_user_name(entry) == user_name) return entry;
  }
  return std::nullopt;
}

// The two layers of the result differ: the outer error means the reader gave no usable answer, the
// inner one is the store's own failure passed on. `ended` is used when no complete line arrived,
// so an answer cut off before its newline is not taken for a shorter key.
Result<KeyAnswer, std::string> parse_answer(const std::string& out, const std::string& ended) {
  const auto line_end = out.find('\n');
  if (line_end == std::string::npos) return err(ended);
  const std::string_view line(out.data(), line_end);
  const auto space = line.find(' ');
  const std::string_view word = line.substr(0, space);
  const std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  if (word == "key") {
    auto bytes = from_hex(rest);
    if (!bytes) return err(std::string("its answer is not a key"));
    return KeyAnswer(std::optional<std::string>(std::move(*bytes)));
  }
  if (word == "none" && rest.empty()) return KeyAnswer(std::optional<std::string>());
  if (word == "unavailable") return KeyAnswer(err(KeyError::unavailable(std::string(rest))));
  if (word == "refused") return KeyAnswer(err(KeyError::refused(std::string(rest))));
  if (word == "not-text" && rest.empty()) return KeyAnswer(err(KeyError::not_text()));
  return err(std::string("its answer is not understood"));
}

// The parser stops at the first newline, so a line break inside an error text would cut the reason
// short.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

Result<KeyAnswer, std::string> read_data_key_in_child(const std::vector<std::string>& command, KeyEntry entry,
                                                      std::chrono::milliseconds limit) {
  if (command.empty()) return err(std::string("no reader program"));
  std::vector<std::string> args = command;
  args.push_back(key_entry_user_name(entry));
  args.push_back(std::to_string(limit.count()));
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must not grow or change from here until
  // the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps both pipe ends out of the started program; the copy that dup2 makes as
  // descriptor 1 does not carry the flag and stays open as its stdout.
  if (::pipe2(out, O_CLOEXEC) != 0) return err(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so the first element of the command has to be a usable path.
  // It returns the error number instead of setting errno.
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return err("it could not be started: " + std::string(std::strerror(spawned)));
  }

  std::string answer;
  bool late = false;
  // With a limit of 10 s the parent waits 15 s, so a store that runs into its own limit can still
  // report that before the process is killed.
  const auto deadline = std::chrono::steady_clock::now() + limit + kStartAllowance;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // When poll times out, the head of the loop finds the deadline passed and sets `late`.
    if (ready <= 0) continue;
    char buffer[512];
    const ssize_t got = ::read(out[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // Zero is end of file, which comes once no write end is open; that is why the parent closes
    // its own copy before reading.
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
    if (answer.size() > 64 * 1024) break;  // no answer is that long
  }
  ::close(out[0]);
  if (late) ::kill(pid, SIGKILL);
  int status = 0;
  // Reaping follows the kill, so a late process does not stay behind as a zombie. An interrupted
  // wait is repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (late) return err(std::string("it did not answer in time"));
  // The exit status only explains a missing answer. A complete line counts even if the process
  // then ended with an error code.
  std::string ended = "it ended without an answer";
  if (WIFSIGNALED(status)) ended += " (signal " + std::to_string(WTERMSIG(status)) + ")";
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) ended += " (exit code " + std::to_string(WEXITSTATUS(status)) + ")";
  return parse_answer(answer, ended);
}

// A failure of the store is still an answer and exits with 0. Wrong arguments print nothing on
// stdout and exit with 2, which the parent reports as ended without an answer.
int run_data_key_reader(const std::string& service, const std::vector<std::string>& args) {
  // Ends with the program that asked, whatever it waits on.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (args.size() != 2) {
    std::fprintf(stderr, "talvio: %s takes an entry and a time limit\n", kDataKeyReaderArgument);
    return 2;
  }
  const auto entry = data_key_entry(args[0]);
  long limit = 0;
  try {
    // stol throws on text without a number and on values out of range; both end as 0 and are
    // refused below.
    limit = std::stol(args[1]);
  } catch (...) {
    limit = 0;
  }
  if (!entry || limit <= 0) {
    std::fprintf(stderr, "talvio: %s: no such data key or time limit\n", kDataKeyReaderArgument);
    return 2;
  }
  CredentialKeyStore store(service, std::chrono::milliseconds(limit));
  auto got = store.get(*entry);
  std::string line;
  if (got.ok()) {
    line = *got ? "key " + to_hex(**got) : "none";
  } else {
    const KeyError& e = got.error();
    switch (e.kind) {
      case KeyError::Kind::Unavailable: line = "unavailable " + one_line(e.text); break;
      case KeyError::Kind::Refused: line = "refused " + one_line(e.text); break;
      case KeyError::Kind::NotText: line = "not-text"; break;
    }
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Stdout on a pipe is block-buffered, so the line is pushed out here.
  std::fflush(stdout);
  return 0;
}

}  // namespace talvio
