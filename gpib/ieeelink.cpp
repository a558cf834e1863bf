#include "gpib/ieeelink.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "gpib/driver_link.h"
#include "gpibcommon/protocol.h"

namespace qvl::gpib {

namespace {

constexpr uint8_t kUnlisten = 0x3F;
constexpr uint8_t kUntalk = 0x5F;

uint16_t clampCount(int16_t count) { return static_cast<uint16_t>(std::clamp<int16_t>(count, 0, kMaxTransfer)); }

} // namespace

int timeoutCodeForFactor(uint8_t f) {
  if (f < 10) return 9;
  if (f < 17) return 10;
  if (f < 31) return 11;
  if (f < 55) return 12;
  if (f < 99) return 13;
  return 14;
}

// The driver pauses for 2 x factor x factor x 500 bus reads: about 1, 4, 9, 16 and 25 ms
// for factors 1 to 5 on the card's bus. Factors 4 and 5 take 30 ms, between the 10 ms of
// factors 2 and 3 and the factor's own time-out code (100 ms and more) from 6 on.
int pauseTimeoutCode(uint8_t factor, int timeoutCode) {
  if (factor < 2) return 5;
  if (factor < 4) return 7;
  if (factor < 6) return 8;
  return timeoutCode;
}

Ieeelink::Ieeelink(IeeelinkPaths paths) : paths_(std::move(paths)) {}

Ieeelink::~Ieeelink() {
  for (Slot &s : slots_)
    closeDriver(s.handle);
}

int16_t Ieeelink::open() {
  auto free = std::find_if(slots_.begin(), slots_.end(), [](const Slot &s) { return !s.inUse; });
  if (free == slots_.end())
    return kNoSlot;
  Slot &slot = *free;
  slot.inUse = true;
  slot.handle = openDriver(paths_.driver ? paths_.driver() : std::string());
  current_ = slot.handle;
  if (slot.handle != kNoHandle && driverCompCode() == kStatusNoStatus) {
    closeDriver(slot.handle);
    slot.handle = current_ = kNoHandle;
  }
  if (slot.handle == kNoHandle) {
    if (!openFallback()) {
      slot.inUse = false;
      return kNoSlot;
    }
    slot.vendor = true;
    fallback_ = true;
  } else {
    fallback_ = false;
  }
  return static_cast<int16_t>(free - slots_.begin());
}

int16_t Ieeelink::close(int16_t slot) {
  if (slot < 0 || slot >= kSlots || !slots_[slot].inUse)
    return 0;
  Slot &s = slots_[slot];
  if (s.vendor)
    closeFallback();
  if (s.handle != kNoHandle) {
    // A closed handle must not stay current: its number may be reused by any file.
    if (current_ == s.handle)
      current_ = kNoHandle;
    closeDriver(s.handle);
  }
  s = Slot{};
  return 1;
}

int16_t Ieeelink::request(int16_t slot) {
  if (slot < 0 || slot >= kSlots)
    return 0;
  if (busState_ == kBusFree) {
    busState_ = kBusBusy;
    current_ = slots_[slot].handle;
    return 1;
  }
  busState_ = kBusWanted;
  return 0;
}

int16_t Ieeelink::release() {
  if (busState_ == kBusFree)
    return 0;
  busState_ = kBusFree;
  return 1;
}

// One request through the driver. The reply header starts as 0xFF bytes, so a failed
// call reads as status 0xFFFF and count -1.
int16_t Ieeelink::driverTransfer(uint16_t op, const uint8_t *bytes, uint16_t count, uint8_t *into) {
  bool sends = op == kOpWriteCommands || op == kOpWriteData;
  std::vector<uint8_t> request(kPacketHeader + (sends ? count : 0));
  request[0] = static_cast<uint8_t>(op);
  request[1] = static_cast<uint8_t>(op >> 8);
  request[2] = static_cast<uint8_t>(count);
  request[3] = static_cast<uint8_t>(count >> 8);
  if (sends && count > 0)
    std::memcpy(request.data() + kPacketHeader, bytes, count);
  std::vector<uint8_t> reply(kPacketHeader + (sends ? 0 : count), 0);
  std::fill_n(reply.begin(), kPacketHeader, 0xFF);
  uint32_t returned = 0;
  if (!deviceIoControl(current_, kIoctlRequest, request, reply, returned))
    std::fill_n(reply.begin(), kPacketHeader, 0xFF);
  auto n = static_cast<int16_t>(reply[2] | (reply[3] << 8));
  if (!sends && n > 0) {
    // Never more than was asked for and actually returned.
    size_t available = returned > kPacketHeader ? returned - kPacketHeader : 0;
    auto copied = static_cast<int16_t>(std::min<size_t>({static_cast<size_t>(n), count, available}));
    std::memcpy(into, reply.data() + kPacketHeader, static_cast<size_t>(copied));
    n = copied;
  }
  return n;
}

int16_t Ieeelink::driverCompCode() {
  uint8_t status[2] = {0, 0};
  return driverTransfer(kOpReadStatus, nullptr, 2, status) == 2 ? static_cast<int16_t>(status[1]) : static_cast<int16_t>(kStatusNoStatus);
}

int16_t Ieeelink::writeCom(const uint8_t *bytes, int16_t count) {
  uint16_t n = clampCount(count);
  if (n > 0 && !bytes)
    return -1;
  return fallback_ ? fallbackWriteCom(bytes, static_cast<int16_t>(n)) : driverTransfer(kOpWriteCommands, bytes, n, nullptr);
}

int16_t Ieeelink::sendCom(uint8_t byte) { return writeCom(&byte, 1) == 1 ? 1 : 0; }

int16_t Ieeelink::readCom(uint8_t *buffer, int16_t count) {
  uint16_t n = clampCount(count);
  if (n > 0 && !buffer)
    return -1;
  return fallback_ ? fallbackReadCom(buffer, static_cast<int16_t>(n)) : driverTransfer(kOpReadStatus, nullptr, n, buffer);
}

int16_t Ieeelink::writeDat(const uint8_t *bytes, int16_t count) {
  uint16_t n = clampCount(count);
  if (n > 0 && !bytes)
    return -1;
  return fallback_ ? fallbackWriteDat(bytes, static_cast<int16_t>(n)) : driverTransfer(kOpWriteData, bytes, n, nullptr);
}

int16_t Ieeelink::readDat(uint8_t *buffer, int16_t count) {
  uint16_t n = clampCount(count);
  if (n > 0 && !buffer)
    return -1;
  return fallback_ ? fallbackReadDat(buffer, static_cast<int16_t>(n)) : driverTransfer(kOpReadData, nullptr, n, buffer);
}

int16_t Ieeelink::compCode() {
  uint8_t status[2] = {0, 0};
  return readCom(status, 2) == 2 ? static_cast<int16_t>(status[1]) : static_cast<int16_t>(kStatusNoStatus);
}

bool Ieeelink::openFallback() {
  if (vendor_) {
    ++vendorUses_;
    return true;
  }
  std::string path = paths_.vendor ? paths_.vendor() : std::string();
  auto lib = VendorLibrary::load(path, lastError_);
  if (!lib)
    return false;
  int board = lib->ibfind("GPIB0");
  if (board < 0) {
    lastError_ = "the vendor library finds no board GPIB0";
    return false;
  }
  lib->ibsic(board);
  if (lib->ibsta() & vendor::kErr) {
    lastError_ = "the vendor board refuses interface clear";
    return false;
  }
  lib->ibconfig(board, vendor::kOptPrimaryAddress, kBoardAddress);
  lib->ibconfig(board, vendor::kOptEndBitIsNormal, 0);
  vendor_ = std::move(lib);
  board_ = board;
  role_ = kRoleNone;
  vendorUses_ = 1;
  // A board found afresh has none of the settings made through an earlier load: the
  // status bytes that stand for them start over, or settings equal to the old ones would
  // never be sent to it.
  status_ = kStatusAtLoad;
  timeoutCode_ = kTimeoutCodeAtLoad;
  return true;
}

void Ieeelink::closeFallback() {
  if (vendorUses_ > 0 && --vendorUses_ == 0) {
    vendor_.reset();
    board_ = -1;
  }
}

void Ieeelink::setTimeout(int code) { vendor_->ibconfig(board_, vendor::kOptTimeout, code); }

// Makes the board talker or listener by its own address, after untalk or unlisten.
bool Ieeelink::addressBoard(uint8_t untalkOrUnlisten, uint8_t ownAddress) {
  const uint8_t bytes[2] = {untalkOrUnlisten, ownAddress};
  vendor_->ibcmd(board_, bytes, 2);
  if (vendor_->ibcnt() != 2) {
    status_[statusbyte::kLastStatus] = kStatusRoleRefused;
    return false;
  }
  return true;
}

int16_t Ieeelink::fallbackWriteDat(const uint8_t *bytes, int16_t count) {
  if (!vendor_)
    return -1;
  VendorLibrary &v = *vendor_;
  if (role_ != kRoleTalker && !addressBoard(kUntalk, 0x40 + kBoardAddress))
    return 0;
  v.ibwrt(board_, bytes, count);
  uint8_t &last = status_[statusbyte::kLastStatus];
  last = kStatusDone;
  if ((v.ibsta() & vendor::kErr) && v.iberr() == vendor::kEnol)
    last = kStatusNoListener;
  if (v.ibsta() & vendor::kTimo)
    last = kStatusSendTimeout;
  role_ = kRoleTalker;
  return static_cast<int16_t>(v.ibcnt());
}

int16_t Ieeelink::fallbackReadDat(uint8_t *buffer, int16_t count) {
  if (!vendor_)
    return -1;
  // No bytes asked for (a count of zero or below): nothing on the bus changes, as through
  // the driver; the call still counts as a finished request.
  if (count <= 0) {
    status_[statusbyte::kLastStatus] = kStatusDone;
    return 0;
  }
  VendorLibrary &v = *vendor_;
  if (role_ != kRoleListener && !addressBoard(kUnlisten, 0x20 + kBoardAddress))
    return 0;
  v.ibrd(board_, buffer, count);
  int n = std::clamp(v.ibcnt(), 0, static_cast<int>(count));
  using namespace statusbyte;
  uint8_t &last = status_[kLastStatus];
  last = kStatusDone;
  if ((status_[kLinesAndModes] & kEosOn) && n > 0 && buffer[n - 1] == status_[kEosCharacter])
    last = kStatusEos;
  if (v.ibsta() & vendor::kEnd)
    last = kStatusEnd;
  if (v.ibsta() & vendor::kTimo)
    last = kStatusReadTimeout;
  role_ = kRoleListener;
  return static_cast<int16_t>(n);
}

int16_t Ieeelink::fallbackReadCom(uint8_t *buffer, int16_t count) {
  if (!vendor_)
    return -1;
  if (count > 2) {
    short lines = 0;
    vendor_->iblines(board_, &lines);
    using namespace statusbyte;
    uint8_t bits = 0;
    if (lines & vendor::kLineEoi) bits |= kLineEoi;
    if (lines & vendor::kLineIfc) bits |= kLineIfc;
    if (lines & vendor::kLineSrq) bits |= kLineSrq;
    if (lines & vendor::kLineAtn) bits |= kLineAtn;
    if (lines & vendor::kLineRen) bits |= kLineRen;
    uint8_t &modes = status_[kLinesAndModes];
    modes = static_cast<uint8_t>((modes & ~kLineBits) | bits);
    role_ = kRoleNone;
  }
  // Past the eight status bytes come zeros, as from the driver.
  for (int16_t k = 0; k < count; ++k)
    buffer[k] = k < static_cast<int16_t>(status_.size()) ? status_[static_cast<size_t>(k)] : 0;
  return count;
}

} // namespace qvl::gpib
