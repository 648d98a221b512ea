// An HTTP/1.1 server on 127.0.0.1 that stands in for the provider APIs in
// tests. Routes are data: each (method, path) answers a scripted list of
// replies (status, headers, body, a delay, or a dropped connection), and
// every request is recorded whole (method, path, query, headers, body, the
// multipart parts in order, the JSON body) so a test can assert exactly what
// was sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/http.hpp"
#include "testing/fake_websocket.hpp"

namespace talvio::testing {

struct FakeReply {
  enum class Mode {
    Answer,    // status line, headers and the whole body
    Drop,      // close the connection without answering
    CutBody,   // announce the whole body, send half of it, close
    Endless,   // the status and headers, then `body` over and over until the
               // client goes (chunked, or under `announced_length`)
  };
  std::uint16_t status = 200;
  std::vector<HttpHeader> headers;  // sent besides Content-Length
  std::string body;
  // Waited before anything is answered (the server stops waiting when it is
  // shut down).
  std::chrono::milliseconds delay{0};
  Mode mode = Mode::Answer;
  // Endless: the Content-Length sent, as written; none sends the body
  // chunked.
  std::optional<std::string> announced_length;

  // A JSON body with "Content-Type: application/json".
  static FakeReply json(std::string body, std::uint16_t status = 200);
  static FakeReply text(std::string body, std::uint16_t status = 200);
  static FakeReply dropped();
  static FakeReply cut_body(std::uint16_t status, std::string body);
  // An answer that never ends: `piece` repeated, as JSON.
  static FakeReply endless(std::uint16_t status, std::string piece,
                           std::optional<std::string> announced_length = std::nullopt);
  FakeReply after(std::chrono::milliseconds wait) &&;
};

struct RecordedPart {
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string data;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;   // without the "?"
  std::vector<HttpHeader> headers;  // in the order received
  std::string body;
  // When the body is multipart/form-data: its parts in order.
  std::vector<RecordedPart> parts;
  bool multipart = false;
  // When the body is JSON (whatever its content type says).
  std::optional<nlohmann::ordered_json> json;

  // The first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
  // Names of the parts, in order.
  std::vector<std::string> part_names() const;
  // The first part of that name.
  const RecordedPart* part(std::string_view name) const;
};

// Splits a multipart/form-data body; empty when it is not one.
std::vector<RecordedPart> parse_multipart(std::string_view content_type, std::string_view body);

class FakeProviderServer {
 public:
  // Listens on 127.0.0.1 at `port` (0: any free port).
  explicit FakeProviderServer(std::uint16_t port = 0);
  ~FakeProviderServer();
  FakeProviderServer(const FakeProviderServer&) = delete;
  FakeProviderServer& operator=(const FakeProviderServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}"
  std::string base_url() const;
  // Every provider base address on this server ("/v1", "/v1beta" paths).
  ProviderUrls urls() const;

  // The replies for requests with this method and path (the query is not
  // part of the match): the first request gets the first reply, and so on;
  // the last one repeats. Replaces earlier replies of the route.
  void on(std::string method, std::string path, std::vector<FakeReply> replies);
  void on(std::string method, std::string path, FakeReply reply);
  // Requests without a route get 404 with {"error":{"message":"no route"}}.

  // WebSocket openings of this path (a GET asking for the upgrade) are
  // accepted and handed to `script` on the connection's thread; the opening
  // request is recorded like any other. Without such a route an opening is
  // answered by the plain routes (a 401 route refuses the upgrade). An
  // empty script removes the route.
  void on_websocket(std::string path, FakeWebSocketScript script, FakeWebSocketOptions options = {});

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Recorded requests of one route.
  std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) const;
  void clear_requests();
  // Clients that hung up while their reply was held back (a delayed reply),
  // and a wait until there are `n` of them.
  std::size_t hangups() const;
  bool wait_hangups(std::size_t n, std::chrono::milliseconds limit) const;
  // A wait until `n` WebSocket scripts have returned (counted from the
  // server's start). A script may still be running when the client's side
  // is done with the connection: what it records after that, and the test's
  // own variables it writes, are only safe to read (or to let go of) once it
  // has returned.
  bool wait_websockets_ended(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // The protocol faults of WebSocket clients whose connection has ended
  // (see FakeWebSocket::faults).
  std::vector<std::string> websocket_faults() const;
  // Connections accepted so far.
  std::size_t connection_count() const;
  // Body bytes written to clients so far, over all answers (what a client
  // that ends an endless answer early took at most, besides the socket
  // buffers).
  std::uint64_t body_bytes_sent() const;

  // Called for every request as it is recorded, on the server's thread.
  void set_observer(std::function<void(const RecordedRequest&)> observer);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvio::testing
