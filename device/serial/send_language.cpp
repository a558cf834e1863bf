// The send language of prompts and acks: plain characters go out as they stand;
// backslash sequences insert control bytes, channel values in text or binary form, a
// CRC-16 of the frame, or a pause (\W). Bytes are gathered and written in pieces; a
// paused send keeps its position and CRC register in the module and resumes there.
#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstring>

#include "device/serial/engine.h"
#include "platform/ini.h"

namespace qvl::dev::serial {

namespace {

constexpr size_t kGather = 100;
constexpr size_t kFlushAbove = 80;

int hexDigit(char ch) {
  if (ch >= '0' && ch <= '9')
    return ch - '0';
  if (ch >= 'A' && ch <= 'F')
    return ch - 'A' + 10;
  return 0;
}

// One send in progress: the gather buffer and the pending bit operations.
class Sender {
public:
  Sender(Engine &engine, int m) : engine_(engine), m_(m), module_(engine.module(m)) {}

  // Appends a byte; a buffer already full is written out first (as the 80-byte rule
  // does), so runs of plain characters of any length fit.
  bool append(uint8_t byte) {
    if (count_ == kGather && !flush())
      return false;
    gather_[count_++] = byte;
    return true;
  }
  bool appendPlain(uint8_t byte) {
    byte = static_cast<uint8_t>((byte | orSet_) & andMask_);
    orSet_ = 0, andMask_ = 0xFF;
    return append(byte);
  }
  void bit(int b, bool set) {
    if (b < 0 || b > 7)
      return;
    if (set)
      orSet_ = static_cast<uint8_t>(orSet_ | (1u << b));
    else
      andMask_ = static_cast<uint8_t>(andMask_ & ~(1u << b));
  }
  // The CRC of what is gathered, low byte first; it becomes the register.
  bool crc() {
    module_.crc = static_cast<uint16_t>(GenerateCRC(module_.crc, gather_.data(), static_cast<uint32_t>(count_)));
    uint16_t value = module_.crc;
    if (Tap *tap = engine_.tap())
      tap->crc(m_, value, static_cast<uint32_t>(count_));
    return append(static_cast<uint8_t>(value & 0xFF)) && append(static_cast<uint8_t>(value >> 8));
  }
  // The 80-byte rule: more than 80 gathered go out, counted into the CRC register.
  bool rule80() { return count_ <= kFlushAbove || flush(); }
  bool flush() {
    module_.crc = static_cast<uint16_t>(GenerateCRC(module_.crc, gather_.data(), static_cast<uint32_t>(count_)));
    return writeOut();
  }
  // Writes what is gathered, outside the CRC register.
  bool writeOut() {
    bool ok = engine_.writeBytes(m_, gather_.data(), static_cast<uint32_t>(count_));
    count_ = 0;
    return ok;
  }

private:
  Engine &engine_;
  int m_;
  InstrumentModule &module_;
  std::array<uint8_t, kGather> gather_{};
  size_t count_ = 0;
  uint8_t orSet_ = 0, andMask_ = 0xFF;
};

// The bytes of a value insertion for a channel's value text.
void valueBytes(char letter, const std::string &value, std::vector<uint8_t> &out) {
  auto integer = [&](int64_t lo, int64_t hi) { return std::clamp<int64_t>(leadingInteger(value), lo, hi); };
  auto pair = [&](uint16_t v, bool lowFirst) {
    uint8_t lo = static_cast<uint8_t>(v & 0xFF), hi = static_cast<uint8_t>(v >> 8);
    out.push_back(lowFirst ? lo : hi);
    out.push_back(lowFirst ? hi : lo);
  };
  switch (letter) {
  case 'E':
    out.insert(out.end(), value.begin(), value.end());
    break;
  case 'H':
    if (value.empty())
      out.push_back(0);
    for (size_t i = 0; i + 1 < value.size(); i += 2)
      out.push_back(static_cast<uint8_t>(hexDigit(value[i]) << 4 | hexDigit(value[i + 1])));
    break;
  case 'J':
  case 'K':
    pair(static_cast<uint16_t>(integer(-32768, 32767)), letter == 'J');
    break;
  case 'L':
  case 'M':
    pair(static_cast<uint16_t>(integer(0, 65535)), letter == 'L');
    break;
  case 'N':
    out.push_back(static_cast<uint8_t>(integer(-128, 127)));
    break;
  case 'O':
    out.push_back(static_cast<uint8_t>(integer(0, 255)));
    break;
  case 'Q':
  case 'R': {
    uint8_t bytes[5];
    DLLStringToFloat(value.c_str(), bytes);
    if (letter == 'R')
      std::reverse(bytes, bytes + 4);
    out.insert(out.end(), bytes, bytes + 4);
    break;
  }
  default:
    break; // a letter without meaning inserts nothing
  }
}

} // namespace

bool Engine::idlePassed(InstrumentModule &module) {
  return clock_.since(module.lastExchangeEnd) > module.idletime;
}

int16_t Engine::send(int m, const std::optional<std::string> &text, bool stepwise, bool restart) {
  InstrumentModule &module = this->module(m);
  if (!text)
    return result::kDone;
  if (restart) {
    module.sendPosition = 0;
    module.crc = 0xFFFF;
  }
  while (!idlePassed(module)) {
    if (stepwise)
      return result::kNotNow;
    waits_->sleep(module.idletime + 1 - clock_.since(module.lastExchangeEnd));
  }
  Sender out(*this, m);
  const std::string &s = *text;
  size_t i = module.sendPosition;
  std::vector<uint8_t> bytes;
  while (i < s.size()) {
    if (s[i] != '\\') {
      if (!out.appendPlain(static_cast<uint8_t>(s[i++])))
        return result::kShortWrite;
      continue;
    }
    if (i + 1 >= s.size()) { // a backslash at the very end: dropped
      ++i;
      continue;
    }
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i + 1])));
    if (s[i + 1] == '\\') {
      if (!out.append('\\'))
        return result::kShortWrite;
      i += 2;
      continue;
    }
    if (letter == 'Z') {
      i += 2;
      if (!out.crc() || !out.rule80())
        return result::kShortWrite;
      continue;
    }
    if (letter == 'W') {
      i += 2;
      if (!out.writeOut())
        return result::kShortWrite;
      // What went out ends a use of the line: the idle time is counted again from here,
      // so the rest follows idletime later (at once for a hold module's polls).
      module.lastExchangeEnd = clock_.nowMs();
      if (tap_)
        tap_->paused(m);
      if (idleRule(module, stepwise) == result::kNotNow) {
        module.sendPosition = static_cast<uint16_t>(std::min<size_t>(i, UINT16_MAX));
        return result::kNotNow;
      }
      continue;
    }
    // A letter with "(c)", c of at most three characters.
    size_t close = std::string::npos;
    if (i + 2 < s.size() && s[i + 2] == '(') {
      for (size_t j = i + 3; j < s.size() && j <= i + 6; ++j)
        if (s[j] == ')') {
          close = j;
          break;
        }
    }
    if (close == std::string::npos) { // not a sequence: the letter goes on as a plain character
      ++i;
      continue;
    }
    int64_t c = leadingInteger(std::string_view(s).substr(i + 3, close - (i + 3)));
    i = close + 1;
    if (letter == 'C') {
      if (!out.appendPlain(static_cast<uint8_t>(c & 0xFF)))
        return result::kShortWrite;
      continue;
    }
    InstrumentChannel *channel = module.channel(static_cast<int32_t>(std::clamp<int64_t>(c, -1, kMaxChannels)));
    if (channel)
      channel->flags &= static_cast<uint16_t>(~InstrumentChannel::kWritePending);
    if (letter == 'P') {
      int b = -1;
      if (i < s.size()) {
        if (std::isdigit(static_cast<unsigned char>(s[i])))
          b = s[i] - '0';
        ++i;
      }
      if (channel)
        out.bit(b, leadingInteger(channel->value) == 1);
      continue;
    }
    bytes.clear();
    if (channel)
      valueBytes(letter, channel->value, bytes);
    for (uint8_t byte : bytes)
      if (!out.append(byte))
        return result::kShortWrite;
    if (!out.rule80())
      return result::kShortWrite;
  }
  if (!out.writeOut())
    return result::kShortWrite;
  return result::kDone;
}

} // namespace qvl::dev::serial
