// Single-precision values as the parser hands them out, and decimal text read into one.
#pragma once

#include <cstddef>

namespace qvl::comm {

inline constexpr size_t kValueTextMax = 12;

// The shortest of 11, 10, ... 1 significant digits that fits in 12 characters: fixed
// notation while the exponent e of the first digit is -1 <= e <= N-1, else d.ddde+XXX;
// trailing fraction zeros removed, the point kept ("1.", "5.e-002"). out holds 13 bytes.
void formatFloat(float value, char *out);

// Leading blanks, an optional sign, digits with an optional point, an optional exponent;
// stops at the first character that does not fit; no number gives 0. Rounded once,
// straight to single precision.
float parseFloat(const char *text);

} // namespace qvl::comm
