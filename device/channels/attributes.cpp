#include "device/channels/attributes.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "device/device.h"
#include "device/interp/outcome.h"

namespace qvl::dev {

namespace {
constexpr double kRealBound = 9.99e12;

std::string format(const char *fmt, double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, fmt, v);
  return buffer;
}
} // namespace

std::string fullChannel(const Device &device, unsigned channel) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%04u", channel);
  return device.prefix + digits;
}

void appendAttributes(const Device &device, uint16_t channel, const ChannelRecord &r, uint16_t mask,
                      std::string &out) {
  auto allowed = [&](uint16_t bit) { return (mask & bit) && (r.permitted & bit); };
  if (mask & attr::N) {
    const std::string *name = device.names.nameOf(channel);
    out += " N=" + (name ? *name : std::string());
  }
  if (mask & attr::E)
    out += std::string(" E=") + r.E;
  if (mask & attr::M)
    out += std::string(" M=") + r.M;
  if (allowed(attr::T))
    out += std::string(" T=") + r.T;
  if (allowed(attr::C))
    out += r.C == -1 ? std::string(" C=N") : " C=" + fullChannel(device, static_cast<uint16_t>(r.C));
  if (allowed(attr::D))
    out += std::string(" D=") + r.D;
  if (allowed(attr::F))
    out += " F=" + format("%g", r.F);
  if (allowed(attr::I))
    out += std::string(" I=") + r.I;
  if (allowed(attr::O))
    out += " O=" + format("%g", r.O);
  if (allowed(attr::R)) {
    char buffer[8];
    if (r.R < 64)
      std::snprintf(buffer, sizeof buffer, "%02d", r.R);
    else
      std::snprintf(buffer, sizeof buffer, "%c", static_cast<char>(r.R));
    out += std::string(" R=") + buffer;
  }
  if (allowed(attr::S))
    out += " S=" + format("%g", r.S);
  if (mask & attr::U)
    out += " U=" + r.U;
  if (allowed(attr::W)) {
    if (device.channels.typeOf(channel).code == kMonitorTypeCode)
      out += r.W == kNoChannel ? std::string(" W=N") : " W=" + fullChannel(device, r.W);
    else
      out += " W=" + std::to_string(r.W);
  }
}

uint16_t attributeBit(char letter) {
  switch (std::toupper(static_cast<unsigned char>(letter))) {
  case 'C': return attr::C;
  case 'D': return attr::D;
  case 'E': return attr::E;
  case 'F': return attr::F;
  case 'I': return attr::I;
  case 'M': return attr::M;
  case 'N': return attr::N;
  case 'O': return attr::O;
  case 'R': return attr::R;
  case 'S': return attr::S;
  case 'T': return attr::T;
  case 'U': return attr::U;
  case 'W': return attr::W;
  default: return 0;
  }
}

std::optional<float> boundedReal(std::string_view value) {
  std::string text(value);
  const char *begin = text.c_str();
  while (*begin == ' ' || *begin == '\t')
    ++begin;
  // Only decimal forms count: no hexadecimal, infinity or not-a-number spellings.
  const char *p = begin;
  if (*p == '+' || *p == '-')
    ++p;
  if (!std::isdigit(static_cast<unsigned char>(*p)) && !(*p == '.' && std::isdigit(static_cast<unsigned char>(p[1]))))
    return std::nullopt;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
    return static_cast<float>(0); // "0x…" reads as the number 0 followed by other text
  char *end = nullptr;
  double v = std::strtod(begin, &end);
  if (end == begin || !std::isfinite(v) || std::fabs(v) > kRealBound)
    return std::nullopt;
  return static_cast<float>(v);
}

int16_t channelReference(const Device &device, std::string_view value, uint16_t &channel) {
  if (device.prefix.empty() || value.empty() || value[0] != device.prefix[0])
    return code::kReferenceNotPrefixed;
  std::string_view rest = value.substr(1);
  if (rest.empty() || !std::isdigit(static_cast<unsigned char>(rest[0])))
    return code::kReferenceNotNumber;
  uint32_t v = 0;
  for (size_t i = 0; i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i])); ++i)
    v = (v * 10 + static_cast<uint32_t>(rest[i] - '0')) % 10000;
  channel = static_cast<uint16_t>(v);
  return 0;
}

} // namespace qvl::dev
