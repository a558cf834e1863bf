#include "comm/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace qvl::comm {
namespace {

// Writes value with n significant digits into buf (large enough) and returns its length.
size_t formatDigits(double value, int n, char *buf, size_t cap) {
  char sci[64];
  std::snprintf(sci, sizeof sci, "%.*e", n - 1, value);
  const char *e = std::strchr(sci, 'e');
  const int exponent = std::atoi(e + 1); // of the first digit, after rounding to n digits
  size_t len;
  if (exponent >= -1 && exponent <= n - 1) {
    len = static_cast<size_t>(std::snprintf(buf, cap, "%#.*f", n - 1 - exponent, value));
    if (std::strchr(buf, '.') != nullptr)
      while (len > 0 && buf[len - 1] == '0') --len;
    buf[len] = '\0';
    return len;
  }
  // Mantissa with its trailing zeros removed, then the exponent in three digits.
  size_t mant = static_cast<size_t>(e - sci);
  if (std::memchr(sci, '.', mant) == nullptr) {
    // "%.0e" leaves no point; the point stays in our form.
    std::memmove(sci + mant + 1, sci + mant, std::strlen(sci + mant) + 1);
    sci[mant++] = '.';
  }
  while (sci[mant - 1] == '0') --mant;
  const int absExp = exponent < 0 ? -exponent : exponent;
  len = static_cast<size_t>(std::snprintf(buf, cap, "%.*se%c%03d", static_cast<int>(mant), sci,
                                          exponent < 0 ? '-' : '+', absExp));
  return len;
}

} // namespace

void formatFloat(float value, char *out) {
  if (std::isnan(value)) {
    std::strcpy(out, std::signbit(value) ? "-nan" : "nan");
    return;
  }
  if (std::isinf(value)) {
    std::strcpy(out, value < 0 ? "-inf" : "inf");
    return;
  }
  char buf[80];
  size_t len = 0;
  for (int n = 11; n >= 1; --n) {
    len = formatDigits(value, n, buf, sizeof buf);
    if (len <= kValueTextMax) break;
  }
  if (len > kValueTextMax) len = kValueTextMax; // cannot happen for a float: 1 digit fits
  std::memcpy(out, buf, len);
  out[len] = '\0';
}

float parseFloat(const char *text) {
  const char *p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');

  const char *start = p;
  size_t digits = 0;
  while (*p >= '0' && *p <= '9') ++p, ++digits;
  if (*p == '.') {
    ++p;
    while (*p >= '0' && *p <= '9') ++p, ++digits;
  }
  if (digits == 0) return 0.0f;
  if (*p == 'e' || *p == 'E') {
    const char *q = p + 1;
    if (*q == '+' || *q == '-') ++q;
    if (*q >= '0' && *q <= '9') {
      while (*q >= '0' && *q <= '9') ++q;
      p = q;
    }
  }
  float v = 0.0f;
  const auto r = std::from_chars(start, p, v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large or too small for a single: what strtof gives, infinity or zero.
    const double d = std::strtod(std::string(start, p).c_str(), nullptr);
    v = std::fabs(d) >= 1.0 ? std::numeric_limits<float>::infinity() : 0.0f;
  }
  return negative ? -v : v;
}

} // namespace qvl::comm
