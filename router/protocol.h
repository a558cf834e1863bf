// The router's wire format: length-prefixed frames on a Unix stream socket, one format
// for every frame (docs/router-protocol.md). Decoding never trusts the peer: a frame
// too long, too short, of an unknown type or with a text length that disagrees with
// its size is invalid, and the connection that sent it is closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvl::route {

enum class FrameType : uint8_t {
  Hello = 1,        // first frame of every connection: flags = role, device = number
  Welcome = 2,      // router's answer to Hello: status
  Send = 3,         // client → router: id = client's sequence, device, flags, text
  Reply = 4,        // router → client: id, device, status, text
  Command = 5,      // router → device: id = token, flags, text
  DeviceReply = 6,  // device → router: id = token, text
  Ack = 7,          // device → router: id = token
  Unregister = 8,   // device → router
  Unregistered = 9, // router → device: status
  Close = 10,       // router → device: close down (router stopping)
  IniPathRequest = 11,
  IniPath = 12,     // text = the router's QVL.INI path
  LinkRequest = 13, // client → router: id = client's sequence, device; carries a socket
  Link = 14,        // router → device: id = token; carries the socket of a LinkRequest
  Restart = 15,     // client → router: id = client's sequence, device; answered by a Reply
  Reload = 16,      // client → router: id = client's sequence; answered by a Reply
};

enum Role : uint16_t { kRoleClient = 1, kRoleDevice = 2 };

// Bits of a device's Hello status: what the device can do besides the basic frames.
constexpr int16_t kTakesLinks = 0x0001; // it serves clients on sockets the router hands it

// The most commands that may wait for one device (behind the one it runs), from one
// client and from all together; the excess is failed with QVL_ROUTE_QUEUE_FULL. The
// router keeps them for what it queues, the device and the client for what travels on
// links (a socket a client shares with a device directly: the client sends Send frames
// on it and the device answers each command with one Reply, or an Ack when no reply
// was wanted).
constexpr size_t kQueuedPerClient = 256;
constexpr size_t kQueuedPerDevice = 1024;

// Flags of a DeviceReply, copied unchanged into the Reply: with kOutcomeCarried set, the
// low 15 bits hold the command's outcome code.
constexpr uint16_t kOutcomeCarried = 0x8000;
constexpr uint16_t kOutcomeMask = 0x7FFF;

struct Frame {
  FrameType type = FrameType::Hello;
  uint32_t id = 0;
  int16_t device = 0;
  uint16_t flags = 0;
  int16_t status = 0;
  std::string text;
};

constexpr size_t kHeaderSize = 4;         // body length, little-endian
constexpr size_t kFixedBodySize = 13;     // type, id, device, flags, status, text length
constexpr size_t kMaxText = 4000;
constexpr size_t kMaxBody = kFixedBodySize + kMaxText;

// Appends the encoded frame to out; false when the text is longer than kMaxText.
bool encode(const Frame &frame, std::string &out);

enum class Decode { Frame, NeedMore, Invalid };

// Takes one frame from buffer at offset at, which moves past it on Frame.
Decode decodeAt(const std::string &buffer, size_t &at, Frame &out);
// Takes one frame from the front of buffer (consumed on Frame).
Decode decode(std::string &buffer, Frame &out);

} // namespace qvl::route
