// Checks of an Ed25519 point encoding (a public key, or the R half of a
// signature) that verification itself does not make: a point of small
// order lets anyone make signatures that verify, and an encoding of y that
// is not below the field's prime names a point twice.
#pragma once

#include <array>
#include <cstdint>

namespace talvio::update {

enum class PointCheck {
  Good,
  NotCanonical,  // y >= p, or x = 0 with the sign bit set
  NotOnCurve,
  SmallOrder,  // 8·P is the identity: one of the eight torsion points
};

PointCheck check_ed25519_point(const std::array<std::uint8_t, 32>& encoding);

}  // namespace talvio::update
