// The GPIB library's state and calls: slots, bus arbitration among the users of one
// process, transfers through the driver, and the fallback onto the vendor's board
// library with its special-byte mapping and listener/talker addressing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "gpib/vendor_library.h"

namespace qvl::gpib {

constexpr int16_t kNoSlot = 0x7FFF;
constexpr int kSlots = 10;
// The most bytes one call moves; longer transfers move this many and say so in their
// result.
constexpr int16_t kMaxTransfer = 4100;

struct IeeelinkPaths {
  // Where the driver daemon answers, asked at every open.
  std::function<std::string()> driver;
  // The vendor library to fall back on, asked when the fallback is opened.
  std::function<std::string()> vendor;
};

class Ieeelink {
  friend class VendorCommands;

public:
  explicit Ieeelink(IeeelinkPaths paths);
  ~Ieeelink();
  Ieeelink(const Ieeelink &) = delete;
  Ieeelink &operator=(const Ieeelink &) = delete;

  int16_t open();
  int16_t close(int16_t slot);
  int16_t request(int16_t slot);
  int16_t release();
  int16_t isBusy() const { return busState_ != kBusFree; }
  int16_t isWanted() const { return busState_ == kBusWanted; }
  int16_t writeCom(const uint8_t *bytes, int16_t count);
  int16_t sendCom(uint8_t byte);
  int16_t readCom(uint8_t *buffer, int16_t count);
  int16_t writeDat(const uint8_t *bytes, int16_t count);
  int16_t readDat(uint8_t *buffer, int16_t count);
  int16_t compCode();

  bool fallbackMode() const { return fallback_; }
  const std::string &lastError() const { return lastError_; }

private:
  enum BusState { kBusFree = 1, kBusBusy = 2, kBusWanted = 3 };
  enum Role { kRoleNone = 0, kRoleListener = 1, kRoleTalker = 2 };
  struct Slot {
    int handle = -1;
    bool inUse = false;
    bool vendor = false; // holds a use of the vendor library
  };

  int16_t driverTransfer(uint16_t op, const uint8_t *bytes, uint16_t count, uint8_t *into);
  int16_t driverCompCode();

  bool openFallback();
  void closeFallback();
  int16_t fallbackWriteCom(const uint8_t *bytes, int16_t count);
  int16_t fallbackWriteDat(const uint8_t *bytes, int16_t count);
  int16_t fallbackReadDat(uint8_t *buffer, int16_t count);
  int16_t fallbackReadCom(uint8_t *buffer, int16_t count);
  bool addressBoard(uint8_t untalkOrUnlisten, uint8_t ownAddress);
  void setTimeout(int code);

  IeeelinkPaths paths_;
  std::array<Slot, kSlots> slots_{};
  int current_ = -1;
  bool fallback_ = false;
  BusState busState_ = kBusFree;
  std::string lastError_;

  // Fallback state.
  static constexpr uint8_t kBoardAddress = 30;
  std::unique_ptr<VendorLibrary> vendor_;
  int board_ = -1;
  int vendorUses_ = 0;
  Role role_ = kRoleNone;
  // The vendor time-out code at load, and the one the time-out on byte sets.
  static constexpr int kTimeoutCodeAtLoad = 9;
  static constexpr std::array<uint8_t, 8> kStatusAtLoad{0, 0, 0, 0, 0, 2, 100, 0};
  int timeoutCode_ = kTimeoutCodeAtLoad;
  std::array<uint8_t, 8> status_ = kStatusAtLoad;
};

// The vendor time-out code for the pause special byte at a time-out factor.
int pauseTimeoutCode(uint8_t factor, int timeoutCode);
// The vendor time-out code that the time-out factor special byte derives from a factor.
int timeoutCodeForFactor(uint8_t factor);

} // namespace qvl::gpib
