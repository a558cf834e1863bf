#include "router/protocol.h"

namespace qvl::route {

namespace {

void put16(std::string &out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string &out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xFFFF));
  put16(out, static_cast<uint16_t>(v >> 16));
}
uint16_t get16(const std::string &in, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(in[at]) | static_cast<uint8_t>(in[at + 1]) << 8);
}
uint32_t get32(const std::string &in, size_t at) {
  return static_cast<uint32_t>(get16(in, at)) | static_cast<uint32_t>(get16(in, at + 2)) << 16;
}

bool knownType(uint8_t t) { return t >= 1 && t <= static_cast<uint8_t>(FrameType::Link); }

} // namespace

bool encode(const Frame &frame, std::string &out) {
  if (frame.text.size() > kMaxText)
    return false;
  put32(out, static_cast<uint32_t>(kFixedBodySize + frame.text.size()));
  out.push_back(static_cast<char>(frame.type));
  put32(out, frame.id);
  put16(out, static_cast<uint16_t>(frame.device));
  put16(out, frame.flags);
  put16(out, static_cast<uint16_t>(frame.status));
  put16(out, static_cast<uint16_t>(frame.text.size()));
  out.append(frame.text);
  return true;
}

Decode decode(std::string &buffer, Frame &out) {
  if (buffer.size() < kHeaderSize)
    return Decode::NeedMore;
  uint32_t body = get32(buffer, 0);
  if (body < kFixedBodySize || body > kMaxBody)
    return Decode::Invalid;
  if (buffer.size() >= kHeaderSize + 1 && !knownType(static_cast<uint8_t>(buffer[kHeaderSize])))
    return Decode::Invalid;
  if (buffer.size() < kHeaderSize + body)
    return Decode::NeedMore;
  size_t at = kHeaderSize;
  out.type = static_cast<FrameType>(static_cast<uint8_t>(buffer[at]));
  out.id = get32(buffer, at + 1);
  out.device = static_cast<int16_t>(get16(buffer, at + 5));
  out.flags = get16(buffer, at + 7);
  out.status = static_cast<int16_t>(get16(buffer, at + 9));
  uint16_t textLength = get16(buffer, at + 11);
  if (textLength != body - kFixedBodySize)
    return Decode::Invalid;
  out.text.assign(buffer, at + kFixedBodySize, textLength);
  buffer.erase(0, kHeaderSize + body);
  return Decode::Frame;
}

} // namespace qvl::route
