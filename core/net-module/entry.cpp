// The network module's entry: the curl transfers built into this module
// (core/src/providers/curl_transfers.cpp).
#include "providers/http_transfers.hpp"

extern "C" __attribute__((visibility("default"))) const talvio::NetModule* talvio_net_module() {
  static const talvio::NetModule table{
      talvio::NetModule::kVersion,
      &talvio::make_curl_transfers,
  };
  return &table;
}
