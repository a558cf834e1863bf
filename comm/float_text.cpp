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

// Writes value with n significant digits into buf (at least 64 bytes) and returns its
// length. to_chars rounds exactly as printf does, without its cost.
size_t formatDigits(double value, int n, char *buf, size_t cap) {
  char sci[64];
  const auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific, n - 1);
  *r.ptr = '\0';
  const char *e = std::strchr(sci, 'e');
  const int exponent = std::atoi(e + 1); // of the first digit, after rounding to n digits
  if (exponent >= -1 && exponent <= n - 1) {
    const auto f = std::to_chars(buf, buf + cap - 2, value, std::chars_format::fixed, n - 1 - exponent);
    size_t len = static_cast<size_t>(f.ptr - buf);
    if (std::memchr(buf, '.', len) == nullptr) {
      buf[len++] = '.'; // the point stays even with nothing after it
    } else {
      while (buf[len - 1] == '0') --len;
    }
    buf[len] = '\0';
    return len;
  }
  // Mantissa with its trailing zeros removed (the point kept), then three exponent digits.
  size_t len = static_cast<size_t>(e - sci);
  std::memcpy(buf, sci, len);
  if (std::memchr(buf, '.', len) == nullptr) {
    buf[len++] = '.';
  } else {
    while (buf[len - 1] == '0') --len;
  }
  const int absExp = exponent < 0 ? -exponent : exponent; // a float's is below 1000
  buf[len++] = 'e';
  buf[len++] = exponent < 0 ? '-' : '+';
  buf[len++] = static_cast<char>('0' + absExp / 100);
  buf[len++] = static_cast<char>('0' + absExp / 10 % 10);
  buf[len++] = static_cast<char>('0' + absExp % 10);
  buf[len] = '\0';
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
