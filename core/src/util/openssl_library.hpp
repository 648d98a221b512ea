// OpenSSL (libcrypto and libssl) is loaded the first time the program calls
// into it, not at the start: the seals, the WebSocket's TLS and the
// updater's signature check are all it is used for, and an idle program
// that maps both pays about 1.6 MiB for their relocations alone. The
// program does not link them; every function it calls
// (util/openssl_functions.inc) is a small stub that loads both libraries on
// its first call and from then on jumps straight to the library's own.
//
// A library that cannot be loaded (a broken install) would leave a stub
// nothing to jump to, so each way in asks load_openssl() first and reports
// its failure in its own terms; a stub reached without that ends the
// process with the reason.
#pragma once

#include <string>

#include "util/result.hpp"

namespace talvio {

// Loads both libraries and binds every stub, once; later calls give the
// first answer. The error tells what failed ("the cipher library could not
// be loaded: …").
//
// OpenSSL is started without an exit handler of its own: a handler
// registered by a library's first use would run before the program's own
// wind-up (exit handlers run in the reverse order of their registration),
// and OpenSSL's clean-up frees the locks that sealing the kept recordings
// at the end needs. The loaders of modules whose libraries bring OpenSSL
// along (the HTTP transfers, the decoder) call this first for the same
// reason.
Status<std::string> load_openssl();

}  // namespace talvio
