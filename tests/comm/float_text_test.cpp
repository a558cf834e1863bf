// Float text of the parser's Q and R steps and the 4-byte helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <limits>

#include "comm/float_text.h"
#include "qvl/qvlcomm.h"

namespace qvl::comm {
namespace {

// One float and the exact text formatFloat must write for it.
struct FloatCase {
  float value;
  const char *text;
};

constexpr FloatCase kFloatCases[] = {
    {1.0f, "1."},
    {0.5f, "0.5"},
    {0.0f, "0."},
    {0.05f, "5.e-002"},
    {123456.789f, "123456.78906"},
    {1234567890123.0f, "1.23457e+012"},
    // Beyond the six: signs, the edges of fixed notation, rounding that moves the point.
    {-1.0f, "-1."},
    {-0.5f, "-0.5"},
    {-0.05f, "-5.e-002"},
    {0.25f, "0.25"},
    {0.1f, "0.1000000015"},
    {100.0f, "100."},
    {-123.456f, "-123.4560013"},
    {99999.99f, "99999.992188"},
    {1e10f, "10000000000."},
    {1e11f, "99999997952."},
    {1e12f, "1.e+012"}  /* 9.99999996e+011 is 15 long; 8 digits round up */,
    {1e13f, "1.e+013"},
    {-1e13f, "-1.e+013"},
    {3.0e38f, "3.e+038"},
    {1e-38f, "1.e-038"},
    {9.9999999e-2f, "0.1000000015"},
    {std::numeric_limits<float>::denorm_min(), "1.4013e-045"},
};

TEST(FloatText, SignificantDigitsShrinkUntilTheTextFits) {
  for (const FloatCase &c : kFloatCases) {
    SCOPED_TRACE(c.text);
    // Twelve characters plus the terminator; the 'Z' fill shows a missing terminator or a stray
    // byte.
    char out[13];
    std::memset(out, 'Z', sizeof out);
    formatFloat(c.value, out);
    EXPECT_STREQ(out, c.text);
  }
}

// The same rule written with printf, as a second opinion on rounding at every precision.
std::string printfReference(float value) {
  // Tries 11 significant digits down to 1 and keeps the first text of at most 12 characters.
  for (int n = 11; n >= 1; --n) {
    char sci[64], text[64];
    std::snprintf(sci, sizeof sci, "%.*e", n - 1, static_cast<double>(value));
    // The exponent is read from the rounded %e text, so rounding that carries into the next power
    // is seen at this precision.
    const int e = std::atoi(std::strchr(sci, 'e') + 1);
    std::string t;
    // For 123456.789f and n = 11, %.10e gives exponent 5, which is in range; %#.5f then gives
    // "123456.78906", 12 characters, which is kept.
    if (e >= -1 && e <= n - 1) {
      // The '#' keeps the point when no decimals remain, so 100 becomes "100."; n - 1 - e decimals
      // give n significant digits.
      std::snprintf(text, sizeof text, "%#.*f", n - 1 - e, static_cast<double>(value));
      t = text;
      while (t.back() == '0') t.pop_back();
    } else {
      t.assign(sci, std::strchr(sci, 'e'));
      // %.0e writes no point, and the form here always has one before the exponent.
      if (t.find('.') == std::string::npos) t += '.';
      while (t.back() == '0') t.pop_back();
      // The exponent is signed with at least three digits, as in "e-002".
      std::snprintf(text, sizeof text, "e%c%03d", e < 0 ? '-' : '+', e < 0 ? -e : e);
      t += text;
    }
    if (t.size() <= 12) return t;
  }
  return "";
}

TEST(FloatText, AgreesWithPrintfOnRandomValues) {
  std::mt19937 rng(11);
  for (int i = 0; i < 50000; ++i) {
    // Random bit patterns reach every exponent, subnormals included; infinities and NaNs are
    // tested separately below.
    const uint32_t bits = static_cast<uint32_t>(rng());
    float f;
    std::memcpy(&f, &bits, 4);
    if (!std::isfinite(f)) continue;
    char out[13];
    formatFloat(f, out);
    // Prints the bit pattern in hex so a failure can be rerun.
    ASSERT_EQ(std::string(out), printfReference(f)) << std::hex << bits;
  }
}

TEST(FloatText, NotANumberAndInfinityStayShort) {
  char out[13];
  formatFloat(std::numeric_limits<float>::infinity(), out);
  EXPECT_STREQ(out, "inf");
  formatFloat(-std::numeric_limits<float>::infinity(), out);
  EXPECT_STREQ(out, "-inf");
  formatFloat(std::numeric_limits<float>::quiet_NaN(), out);
  EXPECT_STREQ(out, "nan");
}

struct TextCase {
  const char *text;
  float value;
};

// Leading blanks are skipped, parsing stops at the first byte that cannot continue a number, text
// with no number gives 0, and out-of-range text gives ±infinity or 0; 16777217 is not a
// single-precision value and becomes 16777216.
constexpr TextCase kTextCases[] = {
    {"1", 1.0f},           {"  -2.5", -2.5f},      {"+.5", 0.5f},         {"3.", 3.0f},
    {"1e3", 1000.0f},      {"1.5E-2", 0.015f},     {"12abc", 12.0f},      {"1e", 1.0f},
    {"1e+", 1.0f},         {"abc", 0.0f},          {"", 0.0f},            {"-", 0.0f},
    {".", 0.0f},           {"inf", 0.0f},          {"0x10", 0.0f},        {"\t 7\r\n", 7.0f},
    {"0.1", 0.1f},         {"16777217", 16777216.0f}, {"1e39", std::numeric_limits<float>::infinity()},
    {"-1e39", -std::numeric_limits<float>::infinity()}, {"1e-50", 0.0f},
    // Rounded once to single precision, not through double: the double nearest this text
    // lies exactly halfway between two singles.
    {"1.00000005960464477539062501", 1.0000001192092896f},
};

TEST(FloatText, StringToFloatWritesFourBytesLowFirstAndAZero) {
  for (const TextCase &c : kTextCases) {
    SCOPED_TRACE(c.text);
    uint8_t out[6];
    // The 0xAA fill shows which bytes were written.
    std::memset(out, 0xAA, sizeof out);
    EXPECT_EQ(DLLStringToFloat(c.text, out), 0);
    uint32_t bits = 0;
    std::memcpy(&bits, &c.value, 4);
    // Byte i holds bits 8i to 8i+7 of the value, lowest byte first.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], static_cast<uint8_t>(bits >> (8 * i))) << i;
    EXPECT_EQ(out[4], 0);
    EXPECT_EQ(out[5], 0xAA); // five bytes, no more
  }
}

TEST(FloatText, FourByteCopiesAreUnchangedUnderBothNames) {
  const uint8_t src[4] = {0x00, 0x00, 0xC0, 0x7F}; // a NaN pattern must survive untouched
  // Both names take (source, destination) and return 0.
  for (auto fn : {DLL_Float2Long, DLL_Long2Float}) {
    uint8_t dst[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(fn(src, dst), 0);
    EXPECT_EQ(std::memcmp(dst, src, 4), 0);
    // Only four bytes are copied; the fifth keeps its 5.
    EXPECT_EQ(dst[4], 5);
  }
  // Null pointers still return 0.
  EXPECT_EQ(DLL_Float2Long(nullptr, nullptr), 0);
}

} // namespace
} // namespace qvl::comm
