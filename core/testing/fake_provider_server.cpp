// The fake provider server's network side: a blocking Beast HTTP/1.1 server
// with one thread per connection (tests open few connections, and a
// delayed reply must not hold up the others). Beast stays in this file.
#include "testing/fake_provider_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>
// For the endless answers.
#include <atomic>
#include <cstdio>

namespace talvio::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

}  // namespace

// State shared by the accept thread, the connection threads and the test's own thread. The mutex
// guards the stop flag, the routes, the records, the counters, the observer and the connection
// list. wake is notified when the server stops, a client hangs up or a WebSocket exchange ends.
// body_bytes is atomic, so the sending loops can add to it without the lock.
struct FakeProviderServer::Impl {
  struct Route {
    std::vector<FakeReply> replies;
    std::size_t served = 0;
  };

  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread accept_thread;

  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, Route> routes;
  struct WebSocketRoute {
    FakeWebSocketScript script;
    FakeWebSocketOptions options;
  };
  std::map<std::string, WebSocketRoute> websocket_routes;
  std::vector<RecordedRequest> recorded;
  std::vector<std::string> websocket_faults;
  std::size_t hangups = 0;
  std::size_t websockets_ended = 0;
  std::function<void(const RecordedRequest&)> observer;
  std::atomic<std::uint64_t> body_bytes{0};

  // The socket is shared because the serving thread reads and writes it while the server's
  // destructor may shut it down to wake that thread. Entries stay in the list after their
  // connection has ended, since the thread must still be joined.
  struct Connection {
    std::shared_ptr<tcp::socket> socket;
    std::thread thread;
  };
  std::list<Connection> connections;

  void accept_loop() {
    while (true) {
      auto socket = std::make_shared<tcp::socket>(io);
      beast::error_code ec;
      acceptor.accept(*socket, ec);
      // The stop flag is checked and the new connection stored under one lock. Once stopping is
      // set, no further connection is added, and the destructor's own wake-up connection is
      // dropped here.
      std::lock_guard lock(mutex);
      if (stopping) return;
      if (ec) continue;
      // Each answer leaves at once, as a service's would: a few small writes
      // in a row (the pieces of a scripted WebSocket exchange) are not held
      // back until the client acknowledges the first.
      socket->set_option(tcp::no_delay(true), ec);
      connections.push_back({socket, std::thread([this, socket] { serve(socket); })});
    }
  }

  FakeReply pick(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex);
    auto found = routes.find({method, path});
    if (found == routes.end() || found->second.replies.empty()) {
      return FakeReply::json(R"({"error":{"message":"no route"}})", 404);
    }
    Route& route = found->second;
    // Replies are served in order and the last one repeats: with two replies, requests one to four
    // get index 0, 1, 1, 1. The reply is returned as a copy, so it stays valid if the route is
    // replaced meanwhile.
    std::size_t index = std::min(route.served, route.replies.size() - 1);
    ++route.served;
    return route.replies[index];
  }

  // Waits `delay` unless the server stops first; false when it stopped.
  bool wait(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex);
    // wait_for gives the predicate's final value, so true means the server is stopping.
    // Notifications for hang-ups or ended WebSockets do not cut the delay short, because the
    // predicate is still false then.
    return !wake.wait_for(lock, delay, [this] { return stopping; });
  }

  // Holds a reply back for `delay`, watching the client meanwhile: false when
  // the server stopped or the client hung up (which is then counted).
  bool hold_reply(tcp::socket& socket, std::chrono::milliseconds delay) {
    // The deadline is fixed once, so the short waits below do not add up to more than the delay by
    // their own overhead. Slices of at most 5 ms bound how long a hang-up goes unnoticed, while a
    // stop ends the wait at once through wake.
    const auto until = std::chrono::steady_clock::now() + delay;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      if (!wait(std::min(left, std::chrono::milliseconds(5)))) return false;
      // Polling with a zero timeout looks at the connection without reading from it, so bytes of a
      // following request stay in place. POLLRDHUP also reports a client that closed only its
      // sending side, and that counts as a hang-up here.
      pollfd p{socket.native_handle(), POLLRDHUP, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        std::lock_guard lock(mutex);
        ++hangups;
        wake.notify_all();
        return false;
      }
    }
  }

  void record(RecordedRequest request) {
    // The observer is copied under the lock and called after its release, so it may call the
    // server's own accessors, which take the same mutex. It runs on the connection's thread before
    // the reply is sent, so a slow observer holds the reply back.
    std::function<void(const RecordedRequest&)> notify;
    {
      std::lock_guard lock(mutex);
      recorded.push_back(request);
      notify = observer;
    }
    if (notify) notify(request);
  }

  // Gives none for a plain request or an unknown path, and serve then goes on to the ordinary
  // routes. The route is copied so that the script can run without the lock, even if on_websocket
  // removes it meanwhile.
  template <class Request>
  std::optional<WebSocketRoute> websocket_route(const RecordedRequest& r, const Request& req) {
    if (r.method != "GET" || !beast::websocket::is_upgrade(req)) return std::nullopt;
    std::lock_guard lock(mutex);
    auto found = websocket_routes.find(r.path);
    if (found == websocket_routes.end()) return std::nullopt;
    return found->second;
  }

  bool is_stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  // Writes until the client stops taking the bytes or the server stops.
  void send_endless(tcp::socket& socket, const FakeReply& reply) {
    // Without an announced length the body goes out as chunks that never reach a final one. With a
    // length, the text is sent as given and the loop does not stop when that many bytes have gone
    // out.
    const bool chunked = !reply.announced_length;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
    for (const auto& h : reply.headers) head += h.name + ": " + h.value + "\r\n";
    head += chunked ? std::string("Transfer-Encoding: chunked\r\n")
                    : "Content-Length: " + *reply.announced_length + "\r\n";
    head += "Connection: close\r\n\r\n";
    beast::error_code ec;
    asio::write(socket, asio::buffer(head), ec);
    std::string piece = reply.body.empty() ? std::string(" ") : reply.body;
    // Pieces of some 64 KiB, so the loop is cheap.
    while (piece.size() < 64 * 1024) piece += piece;
    const std::size_t payload = piece.size();
    if (chunked) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      // A chunk is its size in hex, the data and a line end, so 65536 bytes start with "10000".
      // payload was taken before this framing was added, which keeps body_bytes a count of body
      // bytes alone.
      piece = size + piece + "\r\n";
    }
    while (!ec && !is_stopping()) {
      asio::write(socket, asio::buffer(piece), ec);
      if (!ec) body_bytes += payload;
    }
  }

  // Serves one connection, request after request, until an error, a reply that ends the connection
  // or a client that does not want it kept alive. The buffer outlives each request because a read
  // can take in bytes beyond it, and those belong to the next request or to a WebSocket exchange.
  void serve(std::shared_ptr<tcp::socket> socket) {
    beast::flat_buffer buffer;
    while (true) {
      http::request_parser<http::string_body> parser;
      // The limits are 4 GiB for the body and 1 MiB for the header, so large uploads are recorded
      // rather than refused by the parser's smaller defaults.
      parser.body_limit(std::uint64_t{1} << 32);
      parser.header_limit(1 << 20);
      beast::error_code ec;
      http::read(*socket, buffer, parser, ec);
      if (ec) break;
      auto& req = parser.get();

      RecordedRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      // "/a?b=c" splits into path "/a" and query "b=c". Without a question mark q is npos, and
      // substr then takes the whole target as the path.
      auto q = r.target.find('?');
      r.path = r.target.substr(0, q);
      r.query = q == std::string::npos ? std::string() : r.target.substr(q + 1);
      for (const auto& field : req) {
        r.headers.push_back({std::string(field.name_string()), std::string(field.value())});
      }
      r.body = req.body();
      std::string content_type(req[http::field::content_type]);
      r.parts = parse_multipart(content_type, r.body);
      r.multipart = content_type.starts_with("multipart/form-data");
      if (!r.body.empty()) {
        // With exceptions turned off, a body that is not JSON yields a discarded value, and r.json
        // is left unset.
        auto parsed = nlohmann::ordered_json::parse(r.body, nullptr, false);
        if (!parsed.is_discarded()) r.json = std::move(parsed);
      }
      const bool keep_alive = req.keep_alive();
      if (auto route = websocket_route(r, req)) {
        record(r);
        // Frames sent right behind the handshake may already sit in the buffer. They are handed
        // on, because reading the raw descriptor would not return them again.
        std::string leftover = beast::buffers_to_string(buffer.data());
        auto faults =
            detail::serve_websocket(socket->native_handle(), std::move(leftover), r, route->script, route->options);
        {
          // Faults and the counter change under one lock, so a test that wait_websockets_ended has
          // released also sees the faults of that exchange.
          std::lock_guard lock(mutex);
          websocket_faults.insert(websocket_faults.end(), faults.begin(), faults.end());
          ++websockets_ended;
        }
        wake.notify_all();
        break;
      }
      // The reply is picked first because record takes r by move. A request without a route is
      // recorded too and gets the 404.
      FakeReply reply = pick(r.method, r.path);
      record(std::move(r));

      // The delay comes before the mode is looked at, so a dropped connection can be delayed as
      // well.
      if (reply.delay.count() > 0 && !hold_reply(*socket, reply.delay)) break;
      if (reply.mode == FakeReply::Mode::Drop) break;
      if (reply.mode == FakeReply::Mode::Endless) {
        send_endless(*socket, reply);
        break;
      }

      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
      for (const auto& h : reply.headers) head += h.name + ": " + h.value + "\r\n";
      head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      if (!keep_alive || reply.mode == FakeReply::Mode::CutBody) head += "Connection: close\r\n";
      head += "\r\n";
      std::string body = reply.body;
      // The header above announces the full size: a body of 10 bytes is sent with Content-Length
      // 10, but only 5 bytes follow before the connection closes.
      if (reply.mode == FakeReply::Mode::CutBody) body = body.substr(0, body.size() / 2);
      asio::write(*socket, asio::buffer(head), ec);
      if (!ec && !body.empty()) asio::write(*socket, asio::buffer(body), ec);
      if (!ec) body_bytes += body.size();
      if (ec || !keep_alive || reply.mode == FakeReply::Mode::CutBody) break;
    }
    // Under the lock: the server's end shuts every connection down under it
    // too, and must not meet a socket half closed.
    std::lock_guard lock(mutex);
    beast::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
    socket->close(ignored);
  }
};

// Port 0 lets the system choose a free port, which is why the number is read back from the bound
// socket. Listening starts before the accept thread, so clients can connect as soon as the
// constructor returns. The calls without an error code throw on failure, for instance when the
// port is taken.
FakeProviderServer::FakeProviderServer(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

// Stops in a fixed order: set the flag, wake the waiting threads, end the accept thread, then shut
// down and join the connections. With the accept thread joined first, the connection list can no
// longer grow when it is swapped out.
FakeProviderServer::~FakeProviderServer() {
  std::list<Impl::Connection> connections;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  beast::error_code ignored;
  // Wakes the blocking accept with a last connection of our own.
  {
    tcp::socket poke(impl_->io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ignored);
  }
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  impl_->acceptor.close(ignored);
  {
    // A connection's thread closes its own socket under the same lock; the
    // shutdown wakes the ones still blocked reading.
    std::lock_guard lock(impl_->mutex);
    connections.swap(impl_->connections);
    for (auto& c : connections) c.socket->shutdown(tcp::socket::shutdown_both, ignored);
  }
  // Joined without the lock, because serve takes the same mutex to close its socket before it
  // returns; holding it here would deadlock.
  for (auto& c : connections) {
    if (c.thread.joinable()) c.thread.join();
  }
}

std::uint16_t FakeProviderServer::port() const { return impl_->port; }

std::string FakeProviderServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

ProviderUrls FakeProviderServer::urls() const { return provider_urls_on(base_url()); }

// Registering the same method and path again replaces the replies and starts over at the first
// one.
void FakeProviderServer::on(std::string method, std::string path, std::vector<FakeReply> replies) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = Impl::Route{std::move(replies), 0};
}

void FakeProviderServer::on(std::string method, std::string path, FakeReply reply) {
  on(std::move(method), std::move(path), std::vector<FakeReply>{std::move(reply)});
}

void FakeProviderServer::on_websocket(std::string path, FakeWebSocketScript script, FakeWebSocketOptions options) {
  std::lock_guard lock(impl_->mutex);
  // An empty script removes the route, so later upgrade requests to that path fall back to the
  // ordinary routes.
  if (!script) {
    impl_->websocket_routes.erase(path);
    return;
  }
  impl_->websocket_routes[std::move(path)] = Impl::WebSocketRoute{std::move(script), options};
}

std::vector<RecordedRequest> FakeProviderServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::size_t FakeProviderServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded.size();
}

std::vector<RecordedRequest> FakeProviderServer::requests_to(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->recorded) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

std::uint64_t FakeProviderServer::body_bytes_sent() const { return impl_->body_bytes.load(); }

// Counts the connections accepted since the start, ended ones included, so a test can tell whether
// a client reused its connection.
std::size_t FakeProviderServer::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}

std::size_t FakeProviderServer::hangups() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->hangups;
}

// Returns at once when n is already reached, and false when the limit passes first. The count runs
// from the server's start, and clear_requests does not reset it.
bool FakeProviderServer::wait_hangups(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->wake.wait_for(lock, limit, [&] { return impl_->hangups >= n; });
}

bool FakeProviderServer::wait_websockets_ended(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->wake.wait_for(lock, limit, [&] { return impl_->websockets_ended >= n; });
}

std::vector<std::string> FakeProviderServer::websocket_faults() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->websocket_faults;
}

// Empties only the record; the routes keep their position in the reply list, and the counters and
// faults stay.
void FakeProviderServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

// A connection thread that has already copied the previous observer may still call it after this
// returns, so what that observer refers to must outlive such a call.
void FakeProviderServer::set_observer(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lock(impl_->mutex);
  impl_->observer = std::move(observer);
}

}  // namespace talvio::testing
