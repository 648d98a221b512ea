// Result is header-only; this unit keeps the library non-empty while the
// other areas are being filled in.
#include "util/result.hpp"
