// The plain parts of the fake provider server: reply factories, the
// recorded request's look-ups and the multipart splitter.
#include "testing/fake_provider_server.hpp"

namespace talvio::testing {

namespace {

// Builds the scripted replies a test hands to the fake server, and reads back what a recorded
// request holds. The factories each fill a fresh FakeReply, the ones with a body adding its
// content type. parse_multipart cuts a raw body into parts, relying on header_param for the
// boundary and for each part's names, and the look-ups search the headers and parts stored in a
// request. No state is kept between calls.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The result is a view into the caller's characters, so it must not outlive them.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of `param` in a header value such as
// `form-data; name="file"; filename="audio.wav"`.
std::optional<std::string> header_param(std::string_view value, std::string_view param) {
  // Walks the items between semicolons. In `form-data; name="file"` the first item has no "=" and
  // is skipped, the second matches `name` and gives `file`. After the last item pos is one past
  // the size, which ends the loop.
  std::size_t pos = 0;
  while (pos < value.size()) {
    std::size_t semi = value.find(';', pos);
    if (semi == std::string_view::npos) semi = value.size();
    std::string_view item = trim_ows(value.substr(pos, semi - pos));
    pos = semi + 1;
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    if (!iequal(trim_ows(item.substr(0, eq)), param)) continue;
    std::string_view v = trim_ows(item.substr(eq + 1));
    // Quotes come off only as a pair. The size check keeps a lone quote from counting as both the
    // opening and the closing one.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return std::nullopt;
}

}  // namespace

FakeReply FakeReply::json(std::string body, std::uint16_t status) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.push_back({"Content-Type", "application/json"});
  return r;
}

FakeReply FakeReply::text(std::string body, std::uint16_t status) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.push_back({"Content-Type", "text/plain"});
  return r;
}

FakeReply FakeReply::dropped() {
  FakeReply r;
  r.mode = Mode::Drop;
  return r;
}

// Built on json(), so the reply also carries the JSON content type.
FakeReply FakeReply::cut_body(std::uint16_t status, std::string body) {
  FakeReply r = json(std::move(body), status);
  r.mode = Mode::CutBody;
  return r;
}

FakeReply FakeReply::endless(std::uint16_t status, std::string piece, std::optional<std::string> announced_length) {
  FakeReply r = json(std::move(piece), status);
  r.mode = Mode::Endless;
  r.announced_length = announced_length;
  return r;
}

// Callable only on a temporary or moved reply, so it chains onto a factory, as in
// `FakeReply::text("x").after(wait)`, and moves the reply out.
FakeReply FakeReply::after(std::chrono::milliseconds wait) && {
  delay = wait;
  return std::move(*this);
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequal(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::part_names() const {
  std::vector<std::string> names;
  for (const auto& p : parts) names.push_back(p.name);
  return names;
}

// Points into `parts`, so the result is valid only while this request lives and its parts stay
// unchanged; null when no part has the name.
const RecordedPart* RecordedRequest::part(std::string_view name) const {
  for (const auto& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

std::vector<RecordedPart> parse_multipart(std::string_view content_type, std::string_view body) {
  std::vector<RecordedPart> parts;
  std::size_t semi = content_type.find(';');
  // Without a semicolon semi is npos and the whole value is compared.
  if (!iequal(trim_ows(content_type.substr(0, semi)), "multipart/form-data")) return parts;
  auto boundary = header_param(content_type, "boundary");
  if (!boundary || boundary->empty()) return parts;
  const std::string delimiter = "--" + *boundary;
  std::size_t pos = body.find(delimiter);
  while (pos != std::string_view::npos) {
    pos += delimiter.size();
    // pos now stands just past a delimiter: "--" marks the end of the body, a line break the start
    // of another part.
    if (body.substr(pos, 2) == "--") break;  // the closing delimiter
    if (body.substr(pos, 2) != "\r\n") break;
    pos += 2;
    std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) break;
    std::string_view head = body.substr(pos, head_end - pos);
    std::size_t data_start = head_end + 4;
    std::size_t next = body.find("\r\n" + delimiter, data_start);
    // A part without a following delimiter is cut short: it is dropped, and the parts before it
    // are still returned.
    if (next == std::string_view::npos) break;
    RecordedPart part;
    part.data = std::string(body.substr(data_start, next - data_start));
    std::size_t line_start = 0;
    // The last header line has no line break of its own, so its end is set to head.size() and
    // line_start then passes it, ending the loop.
    while (line_start <= head.size()) {
      std::size_t line_end = head.find("\r\n", line_start);
      if (line_end == std::string_view::npos) line_end = head.size();
      std::string_view line = head.substr(line_start, line_end - line_start);
      std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view name = trim_ows(line.substr(0, colon));
        std::string_view value = trim_ows(line.substr(colon + 1));
        if (iequal(name, "Content-Disposition")) {
          part.name = header_param(value, "name").value_or("");
          part.file_name = header_param(value, "filename");
        } else if (iequal(name, "Content-Type")) {
          part.content_type = std::string(value);
        }
      }
      line_start = line_end + 2;
    }
    parts.push_back(std::move(part));
    // Steps over the line break only, leaving pos on the next delimiter, where the top of the loop
    // expects it.
    pos = next + 2;
  }
  return parts;
}

}  // namespace talvio::testing
