// The WebSocket client over Beast and OpenSSL. Each connection has its own
// strand: the opening, the reading loop, sends, the close and the drop all
// run on it, so the stream is never touched from two threads at once while
// callers await it from any executor.
//
// A caller that is cancelled (a reading that is stopped) never hands its
// cancellation to the strand through Asio: a co_spawn awaited with the
// caller's cancellation slot puts a handler of Asio's own in that slot,
// which forwards a cancellation to the strand with a raw pointer into
// itself, while the caller's resumption frees that handler whether or not
// the forwarded one has run. Each hop to the strand is awaited with no slot
// instead, and the caller's slot gets a handler of ours that holds the
// connection only weakly and ends the work through the connection itself
// (a drop, or the end of an opening), so the work on the strand finishes
// and its completion, the only thing that resumes the caller, comes at once.
#include "providers/websocket.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <type_traits>

#include "providers/http.hpp"
#include "runtime/mailbox.hpp"
#include "text/utf8.hpp"

// g++ 12 inlines the coroutine frame's sized operator delete next to the
// default operator new and then warns about its own pairing; the frame is
// allocated and freed by Asio's matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvio {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using Millis = std::chrono::milliseconds;
using Incoming = WebSocketMessage;
using boost::system::error_code;

constexpr const char* kNoAddress = "IO error: could not resolve to any address";

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// The client's description of a failure, in the form the user sees inside
// "the provider could not be reached: {}".
std::string describe(const error_code& ec) {
  const auto& category = ec.category();
  if (category == asio::error::get_ssl_category() || category == ssl::error::get_stream_category()) {
    return "TLS error: " + ec.message();
  }
  if (category == websocket::make_error_code(websocket::error::closed).category()) {
    return "WebSocket protocol error: " + ec.message();
  }
  if (category == http::make_error_code(http::error::end_of_stream).category()) {
    return "HTTP format error: " + ec.message();
  }
  return "IO error: " + ec.message();
}

bool connection_ended(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == asio::error::operation_aborted ||
         ec == websocket::error::closed || ec == beast::error::timeout;
}

// Awaits `work` on `strand` (see the top of this file). While it runs, a
// cancellation of the caller calls `abandon`, on the executor the
// cancellation is emitted on; `abandon` must hold what it stops weakly and
// only start its end, never wait for it. Asio clears the caller's slot as
// the caller resumes, so `abandon` is not called after that.
template <class T, class Abandon>
asio::awaitable<T> on_strand(Strand strand, asio::awaitable<T> work, Abandon abandon) {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = state.slot();
  if (slot.is_connected()) {
    slot.assign([abandon = std::move(abandon)](asio::cancellation_type) { abandon(); });
  }
  auto unbound = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(strand, std::move(work), unbound);
  } else {
    co_return co_await asio::co_spawn(strand, std::move(work), unbound);
  }
}

template <bool Tls>
struct Connection : std::enable_shared_from_this<Connection<Tls>> {
  using Lowest = beast::tcp_stream;
  using Next = std::conditional_t<Tls, beast::ssl_stream<Lowest>, Lowest>;

  static std::unique_ptr<ssl::context> make_context() {
    if constexpr (Tls) {
      return std::make_unique<ssl::context>(ssl::context::tls_client);
    } else {
      return nullptr;
    }
  }

  static websocket::stream<Next> make_stream(const Strand& strand, ssl::context* tls) {
    if constexpr (Tls) {
      return websocket::stream<Next>(strand, *tls);
    } else {
      return websocket::stream<Next>(strand);
    }
  }

  explicit Connection(Strand s)
      : strand(s), tls(make_context()), ws(make_stream(strand, tls.get())), inbox(Mailbox<Incoming>::create()) {
    // Every message leaves as one frame, whatever its size: peers may take a
    // fragment for a whole message.
    ws.auto_fragment(false);
  }

  Strand strand;
  std::unique_ptr<ssl::context> tls;
  websocket::stream<Next> ws;
  std::shared_ptr<Mailbox<Incoming>> inbox;
  beast::flat_buffer buffer;
  // Set by a drop from any thread before the drop reaches the strand: no
  // send or close starts after it.
  std::atomic<bool> drop_asked{false};
  // Strand only.
  bool dropped = false;
  bool closing = false;
  bool failed = false;
  bool unreadable = false;
  std::string failure;
  // The reason of the peer's close frame, once one came. Beast answers it
  // before the read ends, and that answer fails when the peer has gone
  // meanwhile; the close is still what ended the connection.
  std::optional<std::string> peer_closed;

  // Strand only.
  void drop_now() {
    dropped = true;
    error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();
    inbox->close();
  }

  void start_reading() {
    std::weak_ptr<Mailbox<Incoming>> weak_inbox = inbox;
    std::weak_ptr<Connection> weak_self = this->shared_from_this();
    ws.control_callback([weak_inbox, weak_self](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::close) {
        // Called within the read, on the strand.
        if (auto self = weak_self.lock()) self->peer_closed = std::string(payload);
        return;
      }
      auto box = weak_inbox.lock();
      if (!box) return;
      box->push(Incoming{kind == websocket::frame_type::ping ? Incoming::Kind::Ping : Incoming::Kind::Pong,
                         std::string(payload)});
    });
    auto loop = read_loop(this->shared_from_this());
    asio::co_spawn(strand, std::move(loop), asio::detached);
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<Connection> self) {
    while (true) {
      self->buffer.clear();
      error_code ec;
      co_await self->ws.async_read(self->buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        auto kind = self->ws.got_text() ? Incoming::Kind::Text : Incoming::Kind::Binary;
        self->inbox->push(Incoming{kind, beast::buffers_to_string(self->buffer.data())});
        continue;
      }
      if (ec == websocket::error::closed || self->peer_closed) {
        self->inbox->push(Incoming{Incoming::Kind::Close, self->peer_closed.value_or(std::string(
                                                              self->ws.reason().reason.data(), self->ws.reason().reason.size()))});
      } else if (ec == websocket::error::message_too_big) {
        self->failed = true;
        self->unreadable = true;
        self->failure = "a message from the service is larger than the limit of " +
                        size_text(self->ws.read_message_max());
      } else if (ec == websocket::error::bad_frame_payload) {
        // The service was reached, and what it said cannot be read: the
        // protocol has the connection end on it (Beast closed it with 1007).
        self->failed = true;
        self->unreadable = true;
        self->failure = "a text message from the service is not valid UTF-8";
      } else if (!self->dropped && !self->closing && !connection_ended(ec)) {
        self->failed = true;
        self->failure = describe(ec);
      }
      self->inbox->close();
      co_return;
    }
  }

  static asio::awaitable<Result<Unit, WebSocketFailure>> write(std::shared_ptr<Connection> self, std::string text,
                                                               std::optional<Millis> limit) {
    if (self->dropped || self->closing || self->drop_asked) {
      co_return err(WebSocketFailure{WebSocketFailure::Kind::Ended, {}});
    }
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer timer(self->strand);
    if (limit) {
      timer.expires_after(*limit);
      timer.async_wait([self, timed_out](const error_code& ec) {
        if (ec || self->dropped) return;
        *timed_out = true;
        self->drop_now();
      });
    }
    self->ws.text(true);
    error_code ec;
    co_await self->ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    timer.cancel();
    if (*timed_out) co_return err(WebSocketFailure{WebSocketFailure::Kind::Timeout, {}});
    if (ec) {
      if (self->dropped) co_return err(WebSocketFailure{WebSocketFailure::Kind::Ended, {}});
      co_return err(WebSocketFailure{WebSocketFailure::Kind::Transport, describe(ec)});
    }
    co_return Unit{};
  }

  static asio::awaitable<void> start_close(std::shared_ptr<Connection> self, std::string reason, Millis grace) {
    if (self->dropped || self->closing || self->drop_asked) co_return;
    self->closing = true;
    websocket::close_reason why;
    if (!reason.empty()) {
      why.code = websocket::close_code::normal;
      why.reason = reason;
    }
    auto timer = std::make_shared<asio::steady_timer>(self->strand);
    timer->expires_after(grace);
    timer->async_wait([self, timer](const error_code& ec) {
      if (!ec && !self->dropped) self->drop_now();
    });
    self->ws.async_close(why, [self, timer](const error_code&) {
      timer->cancel();
      if (!self->dropped) self->drop_now();
    });
  }
};

template <bool Tls>
class Handle final : public WebSocket {
 public:
  Handle(std::shared_ptr<Connection<Tls>> c, Millis grace) : c_(std::move(c)), grace_(grace) {}
  ~Handle() override { drop_unless_closing(); }

  asio::awaitable<Result<WebSocketMessage, WebSocketFailure>> receive(std::optional<Millis> limit) override {
    auto c = c_;
    // A task cancelled while it waits here has given the exchange up: the
    // connection is dropped at once (no close frame), which also ends the
    // wait.
    asio::cancellation_state cancelled = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot slot = cancelled.slot();
    if (slot.is_connected()) slot.assign([abandon = abandon_of(c)](asio::cancellation_type) { abandon(); });
    auto got = co_await c->inbox->pop(limit);
    if (slot.is_connected()) slot.clear();
    if (got.ok()) co_return std::move(got).value();
    if (got.error() == MailboxEnd::TimedOut) co_return err(WebSocketFailure{WebSocketFailure::Kind::Timeout, {}});
    // The reading loop has ended; its failure text, if any, is written
    // before the inbox closes (on the strand), so hop there to read it.
    auto read = read_failure(c);
    auto failure = co_await on_strand(c->strand, std::move(read), abandon_of(c));
    co_return err(std::move(failure));
  }

  asio::awaitable<Result<Unit, WebSocketFailure>> send_text(std::string text, std::optional<Millis> limit) override {
    auto op = Connection<Tls>::write(c_, std::move(text), limit);
    co_return co_await on_strand(c_->strand, std::move(op), abandon_of(c_));
  }

  asio::awaitable<void> close(std::string reason) override {
    auto op = Connection<Tls>::start_close(c_, std::move(reason), grace_);
    co_await on_strand(c_->strand, std::move(op), abandon_of(c_));
  }

  void drop() override { drop_connection(c_); }

 private:
  static void drop_connection(const std::shared_ptr<Connection<Tls>>& c) {
    c->drop_asked = true;
    c->inbox->close();
    asio::post(c->strand, [c] {
      if (!c->dropped) c->drop_now();
    });
  }

  // What a cancelled caller does to the connection: drops it, if it is
  // still there.
  static auto abandon_of(const std::shared_ptr<Connection<Tls>>& c) {
    return [weak = std::weak_ptr<Connection<Tls>>(c)] {
      if (auto held = weak.lock()) drop_connection(held);
    };
  }

  static asio::awaitable<WebSocketFailure> read_failure(std::shared_ptr<Connection<Tls>> c) {
    if (c->unreadable) co_return WebSocketFailure{WebSocketFailure::Kind::Unreadable, c->failure};
    if (c->failed) co_return WebSocketFailure{WebSocketFailure::Kind::Transport, c->failure};
    co_return WebSocketFailure{WebSocketFailure::Kind::Ended, {}};
  }

  void drop_unless_closing() {
    auto c = c_;
    c->inbox->close();
    asio::post(c->strand, [c] {
      if (!c->dropped && !c->closing) c->drop_now();
    });
  }

  std::shared_ptr<Connection<Tls>> c_;
  Millis grace_;
};

using OpenResult = Result<WebSocketPtr, WebSocketConnectError>;

WebSocketConnectError other(std::string text) {
  WebSocketConnectError e{WebSocketConnectError::Kind::Other};
  e.text = std::move(text);
  return e;
}

// Sets the opening request's headers to exactly ours, in our order: Beast
// would add a User-Agent and write "Connection: upgrade".
void set_opening_headers(websocket::request_type& req, const std::string& authority, const std::string& bearer) {
  const std::string key(req[http::field::sec_websocket_key]);
  while (req.begin() != req.end()) req.erase(req.begin());
  req.insert(http::field::host, authority);
  req.insert(http::field::connection, "Upgrade");
  req.insert(http::field::upgrade, "websocket");
  req.insert(http::field::sec_websocket_version, "13");
  req.insert(http::field::sec_websocket_key, key);
  req.insert("authorization", bearer);
}

std::string tls_failure(const error_code& ec, SSL* native) {
  std::string text = describe(ec);
  if (native) {
    const long verify = SSL_get_verify_result(native);
    if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
  }
  return text;
}

// Whether one of the system's certificate folders (SSL_CERT_DIR, else
// OpenSSL's default, several separated by ":") holds a root in the hashed
// form OpenSSL looks certificates up by ("1a2b3c4d.0"). Such a folder is read
// lazily during the handshake, so it leaves no trace in the store before.
bool hashed_roots_present() {
  const char* from_env = std::getenv(X509_get_default_cert_dir_env());
  const std::string dirs = from_env && *from_env ? from_env : X509_get_default_cert_dir();
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t colon = dirs.find(':', start);
    const std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    start = colon == std::string::npos ? dirs.size() + 1 : colon + 1;
    if (dir.empty()) continue;
    auto hex = [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; };
    auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.size() >= 10 && name[8] == '.' && std::all_of(name.begin(), name.begin() + 8, hex) &&
          std::all_of(name.begin() + 9, name.end(), digit)) {
        return true;
      }
    }
  }
  return false;
}

// The system's trusted roots, read afresh for this opening.
std::optional<std::string> load_system_roots(ssl::context& context) {
  error_code ec;
  context.set_default_verify_paths(ec);
  X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
  const bool in_store = store && sk_X509_OBJECT_num(X509_STORE_get0_objects(store)) > 0;
  if (ec || (!in_store && !hashed_roots_present())) {
    std::string errors = ec ? "[\"" + ec.message() + "\"]" : "[]";
    return "IO error: no native root CA certificates found (errors: " + errors + ")";
  }
  return std::nullopt;
}

// What an opening shares with whoever may end it early: its time limit,
// and a caller that is cancelled meanwhile.
template <bool Tls>
struct Opening {
  explicit Opening(Strand strand) : c(std::make_shared<Connection<Tls>>(strand)), resolver(strand) {}

  std::shared_ptr<Connection<Tls>> c;
  tcp::resolver resolver;
  // Strand only.
  bool done = false;
  bool timed_out = false;

  // Strand only: ends the step the opening waits in, which then fails.
  void stop() {
    resolver.cancel();
    beast::get_lowest_layer(c->ws).close();
  }
};

template <bool Tls>
asio::awaitable<std::optional<OpenResult>> open_on(std::shared_ptr<Opening<Tls>> opening, WebSocketTarget target,
                                                   std::string bearer, WebSocketOptions options) {
  auto& c = opening->c;
  if constexpr (Tls) {
    if (auto missing = load_system_roots(*c->tls)) co_return OpenResult(err(other(*missing)));
  }

  asio::steady_timer limit(c->strand);
  limit.expires_after(options.connect_timeout);
  limit.async_wait([opening](const error_code& ec) {
    if (ec || opening->done) return;
    opening->timed_out = true;
    opening->stop();
  });
  auto fail = [&](WebSocketConnectError e) {
    opening->done = true;
    limit.cancel();
    if (opening->timed_out) e = WebSocketConnectError{WebSocketConnectError::Kind::Timeout};
    error_code ignored;
    beast::get_lowest_layer(c->ws).close();
    return std::optional<OpenResult>(OpenResult(err(std::move(e))));
  };

  error_code ec;
  auto addresses = co_await opening->resolver.async_resolve(target.host, std::to_string(target.port),
                                                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::host_not_found || ec == asio::error::no_data) co_return fail(other(kNoAddress));
  if (ec) co_return fail(other(describe(ec)));
  if (addresses.empty()) co_return fail(other(kNoAddress));

  // Tried in the resolver's order; the error is that of the last address.
  co_await beast::get_lowest_layer(c->ws).async_connect(addresses, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(other(describe(ec)));

  if constexpr (Tls) {
    // The stream took its settings from the context when it was made, before
    // the roots were loaded: the check is asked of the stream itself, or the
    // handshake would accept any certificate and the key would go to
    // whoever answered.
    c->ws.next_layer().set_verify_mode(ssl::verify_peer);
    SSL* native = c->ws.next_layer().native_handle();
    error_code not_ip;
    asio::ip::make_address(target.host, not_ip);
    if (not_ip) {
      SSL_set_tlsext_host_name(native, target.host.c_str());
      SSL_set1_host(native, target.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), target.host.c_str());
    }
    co_await c->ws.next_layer().async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(other(tls_failure(ec, native)));
  }

  const std::string authority = target.authority;
  auto decorate = [authority, bearer](websocket::request_type& req) { set_opening_headers(req, authority, bearer); };
  c->ws.set_option(websocket::stream_base::decorator(decorate));
  websocket::response_type answer;
  co_await c->ws.async_handshake(answer, target.authority, target.target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (ec == websocket::error::upgrade_declined && answer.result_int() != 101) {
      WebSocketConnectError e{WebSocketConnectError::Kind::Http};
      e.status = static_cast<std::uint16_t>(answer.result_int());
      e.body = answer.body();
      co_return fail(std::move(e));
    }
    co_return fail(other(describe(ec)));
  }
  opening->done = true;
  limit.cancel();
  if (opening->timed_out) co_return fail(WebSocketConnectError{WebSocketConnectError::Kind::Timeout});
  c->ws.read_message_max(static_cast<std::size_t>(options.max_message_bytes));
  c->start_reading();
  WebSocketPtr handle = std::make_shared<Handle<Tls>>(c, options.close_grace);
  co_return std::optional<OpenResult>(OpenResult(std::move(handle)));
}

bool scheme_char(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '+' || ch == '-' ||
         ch == '.';
}

}  // namespace

Result<WebSocketTarget, std::string> websocket_target(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    return err(std::string("HTTP format error: the URL has no scheme"));
  }
  WebSocketTarget t;
  for (std::size_t i = 0; i < sep; ++i) {
    const char ch = url[i];
    if (!scheme_char(ch) || (i == 0 && !std::isalpha(static_cast<unsigned char>(ch)))) {
      return err(std::string("HTTP format error: invalid URL scheme"));
    }
    t.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  }
  t.tls = t.scheme == "wss";
  for (unsigned char ch : url) {
    if (ch <= 0x20 || ch == 0x7F) return err(std::string("HTTP format error: invalid character in the URL"));
  }
  std::string_view rest = url.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  std::string_view raw = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (raw.empty()) return err(std::string("URL error: No host name in the URL"));
  const auto at = raw.rfind('@');
  std::string_view authority = at == std::string_view::npos ? raw : raw.substr(at + 1);
  if (authority.empty()) return err(std::string("URL error: URL contains empty host name"));

  std::string_view host;
  std::string_view port;
  bool has_port = false;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return err(std::string("HTTP format error: invalid IPv6 address"));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return err(std::string("HTTP format error: invalid authority"));
      port = after.substr(1);
      has_port = true;
    }
  } else {
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      has_port = true;
    }
  }
  if (host.empty()) return err(std::string("URL error: URL contains empty host name"));
  t.host = std::string(host);
  t.port = t.tls ? 443 : 80;
  if (has_port && !port.empty()) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || ptr != port.data() + port.size() || value > 65535) {
      return err(std::string("HTTP format error: invalid port number"));
    }
    t.port = static_cast<std::uint16_t>(value);
  }
  t.authority = std::string(authority);
  std::string_view path = tail.substr(0, tail.find('#'));
  t.target = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  return t;
}

asio::awaitable<Result<WebSocketPtr, WebSocketConnectError>> open_websocket(std::string url, std::string key,
                                                                          WebSocketOptions options) {
  auto target = websocket_target(url);
  if (!target.ok()) co_return err(other(std::move(target).error()));
  std::string bearer = "Bearer " + key;
  if (!valid_header_value(bearer)) co_return err(WebSocketConnectError{WebSocketConnectError::Kind::InvalidKey});
  if (target->scheme != "ws" && target->scheme != "wss") co_return err(other("URL error: URL scheme not supported"));
  auto executor = co_await asio::this_coro::executor;
  Strand strand = asio::make_strand(executor);
  // A caller cancelled meanwhile ends the opening where it waits. The
  // opening belongs to the work on the strand alone.
  auto abandon_of = [strand](const auto& opening) {
    return [strand, weak = std::weak_ptr(opening)] {
      asio::post(strand, [weak] {
        auto held = weak.lock();
        if (held && !held->done) held->stop();
      });
    };
  };
  std::optional<OpenResult> opened;
  if (target->tls) {
    auto opening = std::make_shared<Opening<true>>(strand);
    auto abandon = abandon_of(opening);
    auto op = open_on<true>(std::move(opening), std::move(target).value(), std::move(bearer), options);
    opened = co_await on_strand(strand, std::move(op), std::move(abandon));
  } else {
    auto opening = std::make_shared<Opening<false>>(strand);
    auto abandon = abandon_of(opening);
    auto op = open_on<false>(std::move(opening), std::move(target).value(), std::move(bearer), options);
    opened = co_await on_strand(strand, std::move(op), std::move(abandon));
  }
  co_return std::move(*opened);
}

ProviderError websocket_connect_error(const WebSocketConnectError& failure, std::string_view key) {
  switch (failure.kind) {
    case WebSocketConnectError::Kind::Http:
      return classify_provider_failure(failure.status, text::decode_utf8_lossy(failure.body), key);
    case WebSocketConnectError::Kind::Timeout: return ProviderError::timeout();
    case WebSocketConnectError::Kind::InvalidKey: return ProviderError::invalid_key();
    case WebSocketConnectError::Kind::Other: break;
  }
  return ProviderError::network(redact_key(failure.text, key));
}

asio::awaitable<Result<WebSocketPtr, ProviderError>> connect_websocket(std::string url, std::string key,
                                                                     WebSocketOptions options) {
  const std::string held_key = key;
  auto opened = co_await open_websocket(std::move(url), std::move(key), options);
  if (!opened.ok()) co_return err(websocket_connect_error(opened.error(), held_key));
  co_return std::move(opened).value();
}

}  // namespace talvio
