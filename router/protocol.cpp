/*
 * Encodes frames as a four-byte little-endian body length followed by type, id, device, flags,
 * status, text length and the text, and decodes them back. decodeAt reads at an offset without
 * changing the buffer, so a caller can walk several frames in one buffer; decode removes the
 * consumed prefix.
 */
#include "router/protocol.h"

#include <algorithm>

namespace qvl::route {

namespace {

// Little-endian: 0x1234 is written as 0x34, then 0x12.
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

bool knownType(uint8_t t) { return t >= 1 && t <= static_cast<uint8_t>(FrameType::Reload); }

} // namespace

bool encode(const Frame &frame, std::string &out) {
  if (frame.text.size() > kMaxText)
    return false;
  // The length counts the body only: the text "abc" gives 13 + 3 = 16.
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

Decode decodeAt(const std::string &buffer, size_t &at, Frame &out) {
  // An offset past the end counts as no bytes left.
  size_t have = buffer.size() - std::min(at, buffer.size());
  if (have < kHeaderSize)
    return Decode::NeedMore;
  uint32_t body = get32(buffer, at);
  if (body < kFixedBodySize || body > kMaxBody)
    return Decode::Invalid;
  size_t start = at + kHeaderSize;
  // The type byte is checked as soon as it arrives, before the rest of the body does, so a bad
  // stream is rejected early.
  if (have >= kHeaderSize + 1 && !knownType(static_cast<uint8_t>(buffer[start])))
    return Decode::Invalid;
  if (have < kHeaderSize + body)
    return Decode::NeedMore;
  out.type = static_cast<FrameType>(static_cast<uint8_t>(buffer[start]));
  out.id = get32(buffer, start + 1);
  out.device = static_cast<int16_t>(get16(buffer, start + 5));
  out.flags = get16(buffer, start + 7);
  out.status = static_cast<int16_t>(get16(buffer, start + 9));
  uint16_t textLength = get16(buffer, start + 11);
  // For a body of 16, the text length must be 3.
  if (textLength != body - kFixedBodySize)
    return Decode::Invalid;
  out.text.assign(buffer, start + kFixedBodySize, textLength);
  at = start + body;
  return Decode::Frame;
}

Decode decode(std::string &buffer, Frame &out) {
  size_t at = 0;
  Decode d = decodeAt(buffer, at, out);
  if (d == Decode::Frame)
    buffer.erase(0, at);
  return d;
}

} // namespace qvl::route
