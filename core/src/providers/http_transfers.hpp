// The HTTP client's transfers live in a module of their own
// (libtalvio-net.so) with libcurl and its libraries (about twenty, a second
// TLS library among them). The module is loaded, and curl with the TLS
// library set up, by the client's first request: a start that sends nothing
// maps none of it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "providers/http.hpp"

namespace talvio {

// Told once how a transfer ended; called on the transfers' own thread.
class HttpCompletion {
 public:
  virtual ~HttpCompletion() = default;
  virtual void complete(Result<HttpResponse, HttpFailure> outcome) = 0;
};

// One thread driving every transfer of the client. Ids are the caller's,
// unique per transfers object; cancelling an id that already ended does
// nothing. Destroying it fails what is still pending ("the HTTP client is
// shut down") and joins the thread.
class HttpTransfers {
 public:
  virtual ~HttpTransfers() = default;
  virtual void submit(std::uint64_t id, HttpRequest request, std::unique_ptr<HttpCompletion> completion) = 0;
  virtual void cancel(std::uint64_t id) = 0;
};

// Built into the module: sets up curl (once per process) and starts the
// transfers' thread.
Result<std::unique_ptr<HttpTransfers>, std::string> make_curl_transfers(HttpClient::Options options);

// The module's one exported symbol gives this table.
struct NetModule {
  static constexpr int kVersion = 2;
  int version = kVersion;
  Result<std::unique_ptr<HttpTransfers>, std::string> (*make_transfers)(HttpClient::Options) = nullptr;
};

inline constexpr const char* kNetModuleFile = "libtalvio-net.so";
inline constexpr const char* kNetModuleEntry = "talvio_net_module";

// The loaded module, or nullptr with `why` set when it cannot be loaded.
// Loads once; later calls give the same answer.
const NetModule* net_module(std::string* why = nullptr);

}  // namespace talvio
