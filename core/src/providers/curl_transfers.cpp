// The transfers of the HTTP client over libcurl: one multi handle driven by
// one thread of its own. Built into the network module (http_transfers.hpp);
// the client in the core hands each request to this thread and is told of
// its end through its completion.
#include "providers/http_transfers.hpp"
#include "text/ascii.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace talvio {

namespace {

using Outcome = Result<HttpResponse, HttpFailure>;

constexpr const char* kUserAgent = "Talvio-Desktop/1.0.1";

// A header line must not carry a line break or NUL: it would split into
// further headers of the request.
bool safe_header_text(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Streams a file part from the request's own bytes, so a long upload is not
// copied once more into curl's buffers.
struct PartReader {
  std::string_view data;
  std::size_t pos = 0;

  static size_t read(char* buffer, size_t size, size_t items, void* arg) {
    auto* r = static_cast<PartReader*>(arg);
    std::size_t n = std::min(size * items, r->data.size() - r->pos);
    std::memcpy(buffer, r->data.data() + r->pos, n);
    r->pos += n;
    return n;
  }
  static int seek(void* arg, curl_off_t offset, int origin) {
    auto* r = static_cast<PartReader*>(arg);
    curl_off_t base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? static_cast<curl_off_t>(r->pos)
                                                                   : static_cast<curl_off_t>(r->data.size());
    curl_off_t target = base + offset;
    if (target < 0 || target > static_cast<curl_off_t>(r->data.size())) return CURL_SEEKFUNC_FAIL;
    r->pos = static_cast<std::size_t>(target);
    return CURL_SEEKFUNC_OK;
  }
};

struct Transfer {
  std::uint64_t id = 0;
  std::vector<std::unique_ptr<PartReader>> readers;
  HttpRequest request;
  std::unique_ptr<HttpCompletion> completion;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  HttpResponse response;
  // The body's bytes so far, and why the transfer was ended from one of
  // the callbacks (an answer over its limit, a file that cannot be
  // written); curl itself then reports only a write error.
  std::uint64_t received = 0;
  bool too_large = false;
  std::string sink_failure;
  int body_fd = -1;

  void close_body_file() {
    if (body_fd >= 0) ::close(body_fd);
    body_fd = -1;
  }

  ~Transfer() {
    close_body_file();
    if (mime != nullptr) curl_mime_free(mime);
    if (headers != nullptr) curl_slist_free_all(headers);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

// Both callbacks end the transfer by returning less than they were given;
// they never throw into curl.
size_t take_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->received + n > t->request.max_body_bytes) {
    t->too_large = true;
    return 0;
  }
  t->received += n;
  if (t->body_fd >= 0) {
    std::size_t done = 0;
    while (done < n) {
      const ssize_t wrote = ::write(t->body_fd, data + done, n - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        t->sink_failure = "could not write " + t->request.body_file + ": " + std::strerror(wrote < 0 ? errno : ENOSPC);
        return 0;
      }
      done += static_cast<std::size_t>(wrote);
    }
    return n;
  }
  try {
    t->response.body.append(data, n);
  } catch (const std::bad_alloc&) {
    t->sink_failure = "not enough memory for the answer";
    return 0;
  }
  return n;
}

// A Content-Length over the limit ends the transfer before any of the body
// is read. A value that is no number is curl's to refuse.
bool announces_too_much(const Transfer& t, std::string_view name, std::string_view value) {
  if (t.request.method == "HEAD" || !ascii_iequal(name, "content-length")) return false;
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (ec == std::errc::result_out_of_range) return true;
  return ec == std::errc() && end == value.data() + value.size() && length > t.request.max_body_bytes;
}

size_t take_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim answer or a proxy's): start over.
    t->response.headers.clear();
    return size * count;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (announces_too_much(*t, name, value)) {
    t->too_large = true;
    return 0;
  }
  try {
    t->response.headers.push_back({std::string(name), std::string(value)});
  } catch (const std::bad_alloc&) {
    t->sink_failure = "not enough memory for the answer";
    return 0;
  }
  return size * count;
}

// What curl calls: nothing may be thrown through it.
size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  try {
    return take_body(data, size, count, user);
  } catch (...) {
    return 0;
  }
}

size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  try {
    return take_header(data, size, count, user);
  } catch (...) {
    return 0;
  }
}

class CurlTransfers final : public HttpTransfers {
 public:
  explicit CurlTransfers(HttpClient::Options options) : options_(options) {}

  Status<std::string> start() {
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return err(std::string("the HTTP client could not be created"));
    thread_ = std::thread([this] { run(); });
    return {};
  }

  ~CurlTransfers() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }

  void submit(std::uint64_t id, HttpRequest request, std::unique_ptr<HttpCompletion> completion) override {
    auto t = std::make_unique<Transfer>();
    t->id = id;
    t->request = std::move(request);
    t->completion = std::move(completion);
    submit(std::move(t));
  }

  void cancel(std::uint64_t id) override {
    {
      std::lock_guard lock(mutex_);
      cancelled_.push_back(id);
    }
    curl_multi_wakeup(multi_);
  }

 private:
  void submit(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex_);
      if (!stop_) {
        queue_.push_back(std::move(t));
        t = nullptr;
      }
    }
    if (t) {
      fail(*t, HttpFailure{HttpFailure::Kind::Transport, "the HTTP client is shut down"});
      return;
    }
    curl_multi_wakeup(multi_);
  }

  static void fail(Transfer& t, HttpFailure failure) {
    auto completion = std::move(t.completion);
    if (completion) completion->complete(err(std::move(failure)));
  }

  // Prepares the easy handle; a failure is the text to report.
  std::optional<std::string> setup(Transfer& t) {
    t.easy = curl_easy_init();
    if (t.easy == nullptr) return std::string("could not create a transfer");
    CURL* e = t.easy;
    const HttpRequest& r = t.request;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<Millis::rep>(1, r.timeout.count())));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!r.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, r.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    if (!r.body_file.empty()) {
      t.body_fd = ::open(r.body_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (t.body_fd < 0) return "could not write " + r.body_file + ": " + std::strerror(errno);
    }

    // curl's own default headers besides the user agent are switched off.
    auto add = [&](const std::string& line) { t.headers = curl_slist_append(t.headers, line.c_str()); };
    add("Accept:");
    add("Expect:");
    for (const auto& h : r.headers) {
      if (!safe_header_text(h.name) || !safe_header_text(h.value) || h.name.empty()) {
        return std::string("a request header holds a line break");
      }
      // "Name;" is curl's way to send a header with an empty value.
      add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }

    if (const auto* raw = std::get_if<RawBody>(&r.body)) {
      if (!safe_header_text(raw->content_type)) return std::string("a request header holds a line break");
      add("Content-Type: " + raw->content_type);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(raw->bytes.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, raw->bytes.data());
    } else if (const auto* form = std::get_if<Multipart>(&r.body)) {
      t.mime = curl_mime_init(e);
      for (const auto& part : form->parts) {
        curl_mimepart* p = curl_mime_addpart(t.mime);
        curl_mime_name(p, part.name.c_str());
        if (part.file_name) {
          t.readers.push_back(std::make_unique<PartReader>(PartReader{part.bytes()}));
          curl_mime_data_cb(p, static_cast<curl_off_t>(part.bytes().size()), PartReader::read, PartReader::seek,
                            nullptr, t.readers.back().get());
        } else {
          curl_mime_data(p, part.bytes().data(), part.bytes().size());
        }
        if (part.file_name) curl_mime_filename(p, part.file_name->c_str());
        if (part.content_type) curl_mime_type(p, part.content_type->c_str());
      }
      curl_easy_setopt(e, CURLOPT_MIMEPOST, t.mime);
    } else if (r.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "POST") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    }
    if (r.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (r.method != "GET" && r.method != "POST") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else if (r.method == "GET" && !std::holds_alternative<std::monostate>(r.body)) {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    return std::nullopt;
  }

  void finish(CURL* easy, CURLcode code) {
    auto found = active_.find(easy);
    if (found == active_.end()) return;
    std::unique_ptr<Transfer> t(found->second);
    active_.erase(found);
    curl_multi_remove_handle(multi_, easy);

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // What the caller reads next is complete once the file is closed.
    t->close_body_file();
    if (code != CURLE_OK && (t->too_large || !t->sink_failure.empty())) {
      HttpFailure failure;
      failure.kind = t->too_large ? HttpFailure::Kind::TooLarge : HttpFailure::Kind::Transport;
      failure.text = t->too_large ? too_large_text(t->request.max_body_bytes) : t->sink_failure;
      failure.status = static_cast<std::uint16_t>(status);
      fail(*t, std::move(failure));
      return;
    }
    if (code == CURLE_OK) {
      t->response.status = static_cast<std::uint16_t>(status);
      auto completion = std::move(t->completion);
      completion->complete(std::move(t->response));
      return;
    }
    HttpFailure failure;
    failure.kind = code == CURLE_OPERATION_TIMEDOUT ? HttpFailure::Kind::Timeout : HttpFailure::Kind::Transport;
    failure.text = t->error[0] != '\0' ? std::string(t->error) : std::string(curl_easy_strerror(code));
    failure.status = static_cast<std::uint16_t>(status);
    fail(*t, std::move(failure));
  }

  void run() {
    while (true) {
      std::vector<std::unique_ptr<Transfer>> pending;
      std::vector<std::uint64_t> cancelled;
      bool stopping;
      {
        std::lock_guard lock(mutex_);
        pending.swap(queue_);
        cancelled.swap(cancelled_);
        stopping = stop_;
      }
      if (stopping) {
        for (auto& t : pending) fail(*t, HttpFailure{HttpFailure::Kind::Transport, "the HTTP client is shut down"});
        for (auto& [easy, raw] : active_) {
          std::unique_ptr<Transfer> t(raw);
          curl_multi_remove_handle(multi_, easy);
          fail(*t, HttpFailure{HttpFailure::Kind::Transport, "the HTTP client is shut down"});
        }
        active_.clear();
        return;
      }
      for (std::uint64_t id : cancelled) {
        for (auto& t : pending) {
          if (t && t->id == id) {
            fail(*t, HttpFailure{HttpFailure::Kind::Transport, "the request was cancelled"});
            t.reset();
          }
        }
        for (auto it = active_.begin(); it != active_.end(); ++it) {
          if (it->second->id != id) continue;
          std::unique_ptr<Transfer> t(it->second);
          curl_multi_remove_handle(multi_, it->first);
          active_.erase(it);
          fail(*t, HttpFailure{HttpFailure::Kind::Transport, "the request was cancelled"});
          break;
        }
      }
      for (auto& t : pending) {
        if (!t) continue;
        if (auto problem = setup(*t)) {
          fail(*t, HttpFailure{HttpFailure::Kind::Transport, *problem});
          continue;
        }
        CURL* easy = t->easy;
        if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
          fail(*t, HttpFailure{HttpFailure::Kind::Transport, "could not start the transfer"});
          continue;
        }
        active_.emplace(easy, t.release());
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg == CURLMSG_DONE) finish(m->easy_handle, m->data.result);
      }
      // With nothing in flight there is nothing to time out: sleep until a
      // request, a cancel or the stop wakes the thread (each calls
      // curl_multi_wakeup, which is kept if it comes before the poll), so an
      // idle app does not wake every second.
      int events = 0;
      curl_multi_poll(multi_, nullptr, 0, active_.empty() ? kIdlePollMs : kBusyPollMs, &events);
    }
  }

  static constexpr int kBusyPollMs = 1000;
  static constexpr int kIdlePollMs = 3600 * 1000;

  HttpClient::Options options_;
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Transfer>> queue_;
  std::vector<std::uint64_t> cancelled_;
  bool stop_ = false;
  // Only touched by the client's thread.
  std::unordered_map<CURL*, Transfer*> active_;
};

std::once_flag g_curl_init;
CURLcode g_curl_init_result = CURLE_OK;

}  // namespace

Result<std::unique_ptr<HttpTransfers>, std::string> make_curl_transfers(HttpClient::Options options) {
  // Sets up curl and, through it, the TLS library's process-wide state.
  std::call_once(g_curl_init, [] { g_curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_curl_init_result != CURLE_OK) {
    return err(std::string("the HTTP library could not be set up: ") + curl_easy_strerror(g_curl_init_result));
  }
  auto transfers = std::make_unique<CurlTransfers>(options);
  auto started = transfers->start();
  if (!started.ok()) return err(started.error());
  return std::unique_ptr<HttpTransfers>(std::move(transfers));
}

}  // namespace talvio
