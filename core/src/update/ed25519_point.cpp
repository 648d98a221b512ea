/*
 * Recovers the point a 32-byte encoding stands for and sorts the encoding into usable, not
 * canonical, off the curve or of small order. The bytes give y and a sign bit, x is solved from
 * the curve equation, and three doublings show whether the point collapses to the identity. Curve
 * holds the prime, the constant d and the scratch context these steps share. The first test that
 * fails decides the result.
 */
#include "update/ed25519_point.hpp"

#include <openssl/bn.h>

#include <algorithm>
#include <memory>

namespace talvio::update {
namespace {

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
Bn bn() { return Bn(BN_new(), BN_free); }

// Arithmetic on the twisted Edwards curve -x² + y² = 1 + d·x²·y² over
// GF(2^255 - 19), in affine coordinates: slow, but it runs a few times per
// update, and its formula is complete (no special cases).
struct Curve {
  BN_CTX* ctx = BN_CTX_new();
  Bn p = bn();
  Bn d = bn();

  Curve() {
    // BN_new starts at zero, so setting bit 255 gives 2^255 and the subtraction leaves the prime.
    BN_set_bit(p.get(), 255);
    BN_sub_word(p.get(), 19);
    // d = -121665 / 121666
    Bn num = bn(), den = bn();
    BN_set_word(num.get(), 121665);
    BN_sub(num.get(), p.get(), num.get());
    BN_set_word(den.get(), 121666);
    BN_mod_inverse(den.get(), den.get(), p.get(), ctx);
    BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx);
  }
  ~Curve() { BN_CTX_free(ctx); }
  Curve(const Curve&) = delete;
  Curve& operator=(const Curve&) = delete;

  // (x1, y1) + (x2, y2) into (x3, y3).
  void add(const BIGNUM* x1, const BIGNUM* y1, const BIGNUM* x2, const BIGNUM* y2, BIGNUM* x3, BIGNUM* y3) {
    // Every input is read for the last time before x3 is written, and both inputs may be the same
    // point, which is how the caller doubles.
    Bn a = bn(), b = bn(), c = bn(), t = bn(), one = bn(), den = bn();
    BN_one(one.get());
    BN_mod_mul(a.get(), x1, y2, p.get(), ctx);
    BN_mod_mul(b.get(), y1, x2, p.get(), ctx);
    BN_mod_add(a.get(), a.get(), b.get(), p.get(), ctx);  // x1y2 + y1x2
    BN_mod_mul(b.get(), y1, y2, p.get(), ctx);
    BN_mod_mul(t.get(), x1, x2, p.get(), ctx);
    BN_mod_add(b.get(), b.get(), t.get(), p.get(), ctx);  // y1y2 + x1x2
    BN_mod_mul(c.get(), t.get(), y1, p.get(), ctx);
    BN_mod_mul(c.get(), c.get(), y2, p.get(), ctx);
    BN_mod_mul(c.get(), c.get(), d.get(), p.get(), ctx);  // d x1x2y1y2
    BN_mod_add(den.get(), one.get(), c.get(), p.get(), ctx);
    BN_mod_inverse(den.get(), den.get(), p.get(), ctx);
    BN_mod_mul(x3, a.get(), den.get(), p.get(), ctx);
    BN_mod_sub(den.get(), one.get(), c.get(), p.get(), ctx);
    BN_mod_inverse(den.get(), den.get(), p.get(), ctx);
    BN_mod_mul(y3, b.get(), den.get(), p.get(), ctx);
  }
};

}  // namespace

PointCheck check_ed25519_point(const std::array<std::uint8_t, 32>& encoding) {
  Curve curve;
  std::array<std::uint8_t, 32> big_endian{};
  // The encoding is little-endian and BN_bin2bn reads big-endian, so encoding[31], whose top bit
  // is the sign of x, becomes big_endian[0].
  std::reverse_copy(encoding.begin(), encoding.end(), big_endian.begin());
  const bool sign = (encoding[31] & 0x80) != 0;
  big_endian[0] &= 0x7f;
  Bn y = bn();
  BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), y.get());
  // 255 bits leave room for 19 values from p up: p + 1 would name the same point as 1.
  if (BN_cmp(y.get(), curve.p.get()) >= 0) return PointCheck::NotCanonical;

  // x² = (y² - 1) / (d·y² + 1)
  Bn y2 = bn(), u = bn(), v = bn(), x2 = bn(), one = bn();
  BN_one(one.get());
  BN_mod_sqr(y2.get(), y.get(), curve.p.get(), curve.ctx);
  BN_mod_sub(u.get(), y2.get(), one.get(), curve.p.get(), curve.ctx);
  BN_mod_mul(v.get(), curve.d.get(), y2.get(), curve.p.get(), curve.ctx);
  BN_mod_add(v.get(), v.get(), one.get(), curve.p.get(), curve.ctx);
  BN_mod_inverse(v.get(), v.get(), curve.p.get(), curve.ctx);
  BN_mod_mul(x2.get(), u.get(), v.get(), curve.p.get(), curve.ctx);
  Bn x = bn();
  if (BN_is_zero(x2.get())) {
    // Zero has a single root, so a set sign bit has nothing to choose; y = 1 and y = p - 1 lead
    // here.
    if (sign) return PointCheck::NotCanonical;
  } else {
    if (!BN_mod_sqrt(x.get(), x2.get(), curve.p.get(), curve.ctx)) return PointCheck::NotOnCurve;
    Bn check = bn();
    BN_mod_sqr(check.get(), x.get(), curve.p.get(), curve.ctx);
    if (BN_cmp(check.get(), x2.get()) != 0) return PointCheck::NotOnCurve;
    // The roots are x and p - x; p is odd, so exactly one of them is odd: root 4 with the sign set
    // becomes p - 4.
    if (BN_is_odd(x.get()) != sign) BN_sub(x.get(), curve.p.get(), x.get());
  }

  // Three doublings give 8·P; the identity is (0, 1).
  Bn px = bn(), py = bn();
  BN_copy(px.get(), x.get());
  BN_copy(py.get(), y.get());
  for (int i = 0; i < 3; ++i) {
    Bn nx = bn(), ny = bn();
    curve.add(px.get(), py.get(), px.get(), py.get(), nx.get(), ny.get());
    px = std::move(nx);
    py = std::move(ny);
  }
  if (BN_is_zero(px.get()) && BN_is_one(py.get())) return PointCheck::SmallOrder;
  return PointCheck::Good;
}

}  // namespace talvio::update
