// What the devices hold: their slots (DHW) and, per device, every channel with its
// attributes (SHOW) and access (DESCRIBE). Asked through the device's poller (its
// qvlclient session, one command between two of its reads) and kept for a while, since
// they change only when a client redefines something.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/reply_reader.h"

namespace qvl::web {

class Poller;

// Whether a channel reads and writes, as DESCRIBE tells.
struct ChannelAccess {
  bool readable = false;
  bool writable = false;
};

struct ChannelInfo {
  std::string number; // full channel number ("30100")
  int channel = 0;    // slot × 100 + index
  int slot = 0;
  std::string type;   // the slot's module type
  std::map<char, std::string> attributes; // from SHOW: N, E, M, U and what the channel has
  ChannelAccess access;
  int outcome = 0;    // of SHOW (the channel may be reserved)
};

struct DeviceSlots {
  std::vector<client::Module> slots;
  int outcome = 0;
  int routerCode = 0;
  std::chrono::steady_clock::time_point at{};
};

struct DeviceChannels {
  std::vector<ChannelInfo> channels;
  std::string prefix;
  int outcome = 0;
  int routerCode = 0;
  std::chrono::steady_clock::time_point at{};
};

// The prefix of full channel numbers: what the device reports (CCONFIG FI, as the
// session learnt it), else the device number below 100, else "0".
std::string devicePrefix(int16_t device, const std::optional<std::string> &reported);

DeviceSlots askSlots(Poller &poller);

class Catalog {
public:
  explicit Catalog(std::chrono::milliseconds keep) : keep_(keep) {}
  // The channels of a device, asked again when older than keep or when refresh is set.
  std::shared_ptr<const DeviceChannels> channels(Poller &poller, bool refresh);
  // The newest list held, without asking the device (nullptr when none).
  std::shared_ptr<const DeviceChannels> cached(int16_t device);
  // The device's slots (DHW), asked again when older than keep.
  DeviceSlots slots(Poller &poller);

private:
  struct Entry {
    std::mutex asking;
    std::shared_ptr<const DeviceChannels> list;
    std::optional<DeviceSlots> slots;
  };
  Entry &entry(int16_t device);
  std::chrono::milliseconds keep_;
  std::mutex mutex_;
  std::map<int16_t, std::unique_ptr<Entry>> entries_;
};

} // namespace qvl::web
