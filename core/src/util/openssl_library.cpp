#include "util/openssl_library.hpp"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/opensslv.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>

#if !defined(__x86_64__) || !defined(__ELF__)
#error "the OpenSSL stubs are written for x86-64 ELF; link OpenSSL directly elsewhere"
#endif

// The stubs' slots: the library's function once bound, null before.
extern "C" {
#define TALVIO_OPENSSL_FUNCTION(library, name) __attribute__((visibility("hidden"))) void* talvio_openssl_##name = nullptr;
#include "util/openssl_functions.inc"
#undef TALVIO_OPENSSL_FUNCTION
}

// Each stub jumps through its slot; an empty slot goes to
// talvio_openssl_bind with the slot's address in r11. endbr64 is a no-op
// where indirect-branch tracking is off.
#define TALVIO_OPENSSL_FUNCTION(library, name)          \
  asm(".pushsection .text\n"                           \
      ".globl " #name "\n"                             \
      ".hidden " #name "\n"                            \
      ".type " #name ", @function\n"                   \
      ".p2align 4\n" #name ":\n"                       \
      "  endbr64\n"                                    \
      "  movq talvio_openssl_" #name "(%rip), %r11\n" \
      "  testq %r11, %r11\n"                           \
      "  jz 1f\n"                                      \
      "  jmp *%r11\n"                                  \
      "1:\n"                                           \
      "  leaq talvio_openssl_" #name "(%rip), %r11\n" \
      "  jmp talvio_openssl_bind\n"                    \
      ".size " #name ", .-" #name "\n"                 \
      ".popsection\n");
#include "util/openssl_functions.inc"
#undef TALVIO_OPENSSL_FUNCTION

// Keeps the caller's arguments (the six integer registers, rax with the
// vector count of a variadic call, the eight vector registers) across the
// binding, then jumps to the bound function as if called directly. On entry
// the stack is 8 off a 16-byte boundary (the caller's return address); the
// nine pushes and the 128 bytes below keep the call 16-aligned.
asm(R"(
  .pushsection .text
  .type talvio_openssl_bind, @function
  .p2align 4
talvio_openssl_bind:
  pushq %rbp
  movq %rsp, %rbp
  pushq %rdi
  pushq %rsi
  pushq %rdx
  pushq %rcx
  pushq %r8
  pushq %r9
  pushq %rax
  pushq %r11
  subq $128, %rsp
  movdqu %xmm0, 0(%rsp)
  movdqu %xmm1, 16(%rsp)
  movdqu %xmm2, 32(%rsp)
  movdqu %xmm3, 48(%rsp)
  movdqu %xmm4, 64(%rsp)
  movdqu %xmm5, 80(%rsp)
  movdqu %xmm6, 96(%rsp)
  movdqu %xmm7, 112(%rsp)
  call talvio_openssl_bind_all
  movdqu 0(%rsp), %xmm0
  movdqu 16(%rsp), %xmm1
  movdqu 32(%rsp), %xmm2
  movdqu 48(%rsp), %xmm3
  movdqu 64(%rsp), %xmm4
  movdqu 80(%rsp), %xmm5
  movdqu 96(%rsp), %xmm6
  movdqu 112(%rsp), %xmm7
  addq $128, %rsp
  popq %r11
  popq %rax
  popq %r9
  popq %r8
  popq %rcx
  popq %rdx
  popq %rsi
  popq %rdi
  popq %rbp
  jmp *(%r11)
  .size talvio_openssl_bind, .-talvio_openssl_bind
  .popsection
)");

namespace talvio {
namespace {

#define TALVIO_STRING_OF(x) #x
#define TALVIO_SONAME(library, major) "lib" library ".so." TALVIO_STRING_OF(major)

struct Function {
  bool ssl;
  const char* name;
  void** slot;
};

constexpr Function kFunctions[] = {
#define TALVIO_OPENSSL_FUNCTION(library, name) {TALVIO_OPENSSL_IS_SSL_##library, #name, &talvio_openssl_##name},
#define TALVIO_OPENSSL_IS_SSL_crypto false
#define TALVIO_OPENSSL_IS_SSL_ssl true
#include "util/openssl_functions.inc"
#undef TALVIO_OPENSSL_FUNCTION
};

std::string dl_error(const char* what) {
  const char* e = ::dlerror();
  return std::string("the cipher library could not be loaded: ") + (e ? e : what);
}

Status<std::string> load() {
  constexpr const char* kCrypto = TALVIO_SONAME("crypto", OPENSSL_VERSION_MAJOR);
  constexpr const char* kSsl = TALVIO_SONAME("ssl", OPENSSL_VERSION_MAJOR);
  void* crypto = ::dlopen(kCrypto, RTLD_NOW | RTLD_LOCAL);
  if (!crypto) return err(dl_error(kCrypto));
  using Init = int (*)(std::uint64_t, const OPENSSL_INIT_SETTINGS*);
  auto init = reinterpret_cast<Init>(::dlsym(crypto, "OPENSSL_init_crypto"));
  if (!init) return err(dl_error("OPENSSL_init_crypto"));
  if (init(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) {
    return err(std::string("the cipher library could not be loaded: OPENSSL_init_crypto failed"));
  }
  void* ssl = ::dlopen(kSsl, RTLD_NOW | RTLD_LOCAL);
  if (!ssl) return err(dl_error(kSsl));
  // All are looked up before any is bound: a stub never jumps into a
  // half-bound set.
  void* found[std::size(kFunctions)] = {};
  for (std::size_t i = 0; i < std::size(kFunctions); ++i) {
    found[i] = ::dlsym(kFunctions[i].ssl ? ssl : crypto, kFunctions[i].name);
    if (!found[i]) return err(dl_error(kFunctions[i].name));
  }
  for (std::size_t i = 0; i < std::size(kFunctions); ++i) __atomic_store_n(kFunctions[i].slot, found[i], __ATOMIC_RELEASE);
  return {};
}

}  // namespace

Status<std::string> load_openssl() {
  static std::once_flag once;
  static Status<std::string>* loaded = nullptr;
  // Never destroyed: stubs may still be called while the statics go.
  std::call_once(once, [] { loaded = new Status<std::string>(load()); });
  return *loaded;
}

}  // namespace talvio

// Called by talvio_openssl_bind (a stub whose slot is still empty).
extern "C" __attribute__((visibility("hidden"), used)) void talvio_openssl_bind_all() {
  auto loaded = talvio::load_openssl();
  if (loaded.ok()) return;
  std::fprintf(stderr, "talvio: %s\n", loaded.error().c_str());
  std::abort();
}
