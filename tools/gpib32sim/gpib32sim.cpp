// libgpib32sim: a simulated GPIB board library with the vendor's call names and status
// values, on the same simulated bus and instruments as the driver daemon's simulated
// card (a talker at 5, a listener at 9, nothing at 11, a hung listener at 12). The board
// itself has primary address 30 and takes the talker and listener roles by its own talk
// and listen addresses, as a real board does.
//
// Time-outs are counted in polls of the simulated bus (1000 per time-out code step), so
// the library never sleeps; with the time-out off a wait ends after the longest time-out
// (code 17).
// Status reads of END follow the "END bit is normal" option: when it is 0, END stands for
// EOI only, not for the EOS character.
//
// The same source builds the library under each name set a board library may have:
// - by default the Windows library's: ibfindA and the variables user_ibsta, user_iberr,
//   user_ibcnt;
// - with GPIB32SIM_LINUX_NAMES, the Linux GPIB library's (<gpib/ib.h>): ibfind and the
//   variables ibsta, iberr, ibcnt, or, with GPIB32SIM_THREAD_STATUS as well, the
//   functions ThreadIbsta, ThreadIberr, ThreadIbcnt instead of the variables.
//
// For tests: gpib32sim_reset() puts the board and bus back to their state at load, and
// gpib32sim_calls() gives the calls made since, one a line ("ibconfig 3 8").
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "gpib/vendor_api.h"
#include "ieeedrv/sim_bus.h"

#define SIM_EXPORT extern "C" __attribute__((visibility("default")))
#define SIM_VARIABLE __attribute__((visibility("default")))

#if !defined(GPIB32SIM_LINUX_NAMES)
extern "C" {
SIM_VARIABLE int user_ibsta = 0;
SIM_VARIABLE int user_iberr = 0;
SIM_VARIABLE int user_ibcnt = 0;
}
namespace {
int &statusWord = user_ibsta;
int &errorCode = user_iberr;
int &byteCount = user_ibcnt;
constexpr const char *kFindName = "ibfindA";
} // namespace
#elif !defined(GPIB32SIM_THREAD_STATUS)
extern "C" {
SIM_VARIABLE int ibsta = 0;
SIM_VARIABLE int iberr = 0;
SIM_VARIABLE int ibcnt = 0;
}
namespace {
int &statusWord = ibsta;
int &errorCode = iberr;
int &byteCount = ibcnt;
constexpr const char *kFindName = "ibfind";
} // namespace
#else
namespace {
int statusWord = 0;
int errorCode = 0;
int byteCount = 0;
constexpr const char *kFindName = "ibfind";
} // namespace
#endif

namespace {

using namespace qvl::gpib;
namespace v = qvl::gpib::vendor;

constexpr int kBoard = 0;
constexpr uint8_t kBoardAddress = 30;
constexpr uint32_t kPollsPerCode = 1000;
constexpr int kLongestTimeoutCode = 17;

class Board {
public:
  Board() { reset(); }

  void reset() {
    bus_ = std::make_unique<SimBus>();
    populateStandardBus(*bus_);
    options_.fill(0);
    options_[v::kOptPrimaryAddress] = 0;
    options_[v::kOptTimeout] = 13;
    options_[v::kOptEndBitIsNormal] = 1;
    options_[v::kOptEosChar] = 0;
    atn_ = false;
    talker_ = listener_ = false;
    calls_.clear();
    statusWord = errorCode = byteCount = 0;
  }

  std::string calls() const { return calls_; }
  void log(const char *format, int a = 0, int b = 0) {
    char line[64];
    std::snprintf(line, sizeof line, format, a, b);
    calls_ += line;
    calls_ += '\n';
    if (calls_.size() > (1u << 20))
      calls_.erase(0, calls_.size() / 2);
  }

  int done(int sta, int err = 0) {
    statusWord = sta | v::kCmpl;
    if (sta & v::kErr)
      errorCode = err;
    return statusWord;
  }
  int bad(int ud) {
    byteCount = 0;
    (void)ud;
    return done(v::kErr, v::kEdvr);
  }

  int find(const char *name) {
    log(kFindName);
    if (!name || std::strcmp(name, "GPIB0") != 0) {
      done(v::kErr, v::kEdvr);
      return -1;
    }
    done(0);
    return kBoard;
  }

  int sic(int ud) {
    log("ibsic");
    if (ud != kBoard)
      return bad(ud);
    bus_->interfaceClear();
    talker_ = listener_ = false;
    atn_ = true;
    return done(0);
  }

  int config(int ud, int option, int value) {
    log("ibconfig %d %d", option, value);
    if (ud != kBoard)
      return bad(ud);
    if (option < 0 || option >= static_cast<int>(options_.size()) ||
        (option == v::kOptTimeout && (value < 0 || value > 17)))
      return done(v::kErr, v::kEarg);
    options_[option] = value;
    return done(0);
  }

  int cmd(int ud, const uint8_t *bytes, long count) {
    log("ibcmd %d", static_cast<int>(count));
    if (ud != kBoard || count < 0 || (count > 0 && !bytes))
      return bad(ud);
    atn_ = true;
    byteCount = 0;
    for (long k = 0; k < count; ++k) {
      uint8_t b = bytes[k] & 0x7F;
      if (bus_->command(b) != SimBus::Offer::kAccepted)
        return done(v::kErr, v::kEnol);
      trackAddressing(b);
      ++byteCount;
    }
    return done(0);
  }

  int wrt(int ud, const uint8_t *bytes, long count) {
    log("ibwrt %d", static_cast<int>(count));
    if (ud != kBoard || count < 0 || (count > 0 && !bytes))
      return bad(ud);
    byteCount = 0;
    if (!talker_)
      return done(v::kErr, v::kEadr);
    atn_ = false;
    bool eoi = options_[v::kOptEndOnLast] != 0;
    for (long k = 0; k < count; ++k) {
      SimBus::Offer offer = SimBus::Offer::kHeldOff;
      uint32_t polls = budget();
      while (polls-- > 0) {
        offer = bus_->data(bytes[k], eoi && k + 1 == count);
        if (offer != SimBus::Offer::kHeldOff)
          break;
      }
      if (offer == SimBus::Offer::kNoListener)
        return done(v::kErr, v::kEnol);
      if (offer == SimBus::Offer::kHeldOff)
        return done(v::kErr | v::kTimo, v::kEabo);
      ++byteCount;
    }
    return done(0);
  }

  int rd(int ud, uint8_t *bytes, long count) {
    log("ibrd %d", static_cast<int>(count));
    if (ud != kBoard || count < 0 || (count > 0 && !bytes))
      return bad(ud);
    byteCount = 0;
    if (!listener_)
      return done(v::kErr, v::kEadr);
    atn_ = false;
    bool eosRead = options_[v::kOptEosRead] != 0;
    auto eosChar = static_cast<uint8_t>(options_[v::kOptEosChar]);
    for (long k = 0; k < count; ++k) {
      std::optional<BusByte> b;
      uint32_t polls = budget();
      while (polls-- > 0 && !(b = bus_->talkerByte())) {
      }
      if (!b)
        return done(v::kErr | v::kTimo, v::kEabo);
      bytes[k] = b->value;
      ++byteCount;
      if (b->eoi)
        return done(v::kEnd);
      if (eosRead && b->value == eosChar)
        return done(options_[v::kOptEndBitIsNormal] ? v::kEnd : 0);
    }
    return done(0);
  }

  int rpp(int ud, char *response) {
    log("ibrpp");
    if (ud != kBoard || !response)
      return bad(ud);
    *response = static_cast<char>(bus_->parallelPoll());
    return done(0);
  }

  int sre(int ud, int value) {
    log("ibsre %d", value);
    if (ud != kBoard)
      return bad(ud);
    bus_->setRemoteEnable(value != 0);
    return done(0);
  }

  int gts(int ud, int value) {
    log("ibgts %d", value);
    if (ud != kBoard)
      return bad(ud);
    atn_ = false;
    return done(0);
  }

  // Waits for any event of the mask; without one in time it ends with the time-out
  // (whether or not the mask asked for it, so a wait is never endless).
  int wait(int ud, int mask) {
    log("ibwait 0x%x", mask);
    if (ud != kBoard)
      return bad(ud);
    if ((mask & v::kSrqi) && bus_->serviceRequest())
      return done(v::kSrqi);
    return done(v::kTimo);
  }

  int lines(int ud, short *out) {
    log("iblines");
    if (ud != kBoard || !out)
      return bad(ud);
    int l = 0xFF; // every line's "valid" bit
    if (atn_) l |= v::kLineAtn;
    if (bus_->serviceRequest()) l |= v::kLineSrq;
    if (bus_->remoteEnable()) l |= v::kLineRen;
    *out = static_cast<short>(l);
    return done(0);
  }

private:
  uint32_t budget() {
    int code = options_[v::kOptTimeout];
    if (code == v::kTimeoutNone)
      code = kLongestTimeoutCode;
    return static_cast<uint32_t>(code) * kPollsPerCode;
  }

  // The board's own roles follow its talk and listen addresses like any device's.
  void trackAddressing(uint8_t b) {
    if (b == 0x3F)
      listener_ = false;
    else if (b == 0x5F)
      talker_ = false;
    else if (b == 0x20 + kBoardAddress)
      listener_ = true;
    else if (b == 0x40 + kBoardAddress)
      talker_ = true;
    else if (b >= 0x40 && b < 0x5F)
      talker_ = false;
  }

  std::unique_ptr<SimBus> bus_;
  std::array<int, 0x40> options_{};
  bool atn_ = false;
  bool talker_ = false;
  bool listener_ = false;
  std::string calls_;
};

// The vendor library keeps one board per process; so does its stand-in.
std::mutex mutex;
Board &board() {
  static Board b;
  return b;
}

} // namespace

#if defined(GPIB32SIM_LINUX_NAMES)
SIM_EXPORT int ibfind(const char *name) {
#else
SIM_EXPORT int ibfindA(const char *name) {
#endif
  std::lock_guard lock(mutex);
  return board().find(name);
}

#if defined(GPIB32SIM_THREAD_STATUS)
SIM_EXPORT int ThreadIbsta() {
  std::lock_guard lock(mutex);
  return statusWord;
}
SIM_EXPORT int ThreadIberr() {
  std::lock_guard lock(mutex);
  return errorCode;
}
SIM_EXPORT int ThreadIbcnt() {
  std::lock_guard lock(mutex);
  return byteCount;
}
#endif
SIM_EXPORT int ibsic(int ud) {
  std::lock_guard lock(mutex);
  return board().sic(ud);
}
SIM_EXPORT int ibconfig(int ud, int option, int value) {
  std::lock_guard lock(mutex);
  return board().config(ud, option, value);
}
SIM_EXPORT int ibcmd(int ud, const void *buffer, long count) {
  std::lock_guard lock(mutex);
  return board().cmd(ud, static_cast<const uint8_t *>(buffer), count);
}
SIM_EXPORT int ibwrt(int ud, const void *buffer, long count) {
  std::lock_guard lock(mutex);
  return board().wrt(ud, static_cast<const uint8_t *>(buffer), count);
}
SIM_EXPORT int ibrd(int ud, void *buffer, long count) {
  std::lock_guard lock(mutex);
  return board().rd(ud, static_cast<uint8_t *>(buffer), count);
}
SIM_EXPORT int ibrpp(int ud, char *response) {
  std::lock_guard lock(mutex);
  return board().rpp(ud, response);
}
SIM_EXPORT int ibsre(int ud, int value) {
  std::lock_guard lock(mutex);
  return board().sre(ud, value);
}
SIM_EXPORT int ibgts(int ud, int value) {
  std::lock_guard lock(mutex);
  return board().gts(ud, value);
}
SIM_EXPORT int ibwait(int ud, int mask) {
  std::lock_guard lock(mutex);
  return board().wait(ud, mask);
}
SIM_EXPORT int iblines(int ud, short *lines) {
  std::lock_guard lock(mutex);
  return board().lines(ud, lines);
}

SIM_EXPORT void gpib32sim_reset() {
  std::lock_guard lock(mutex);
  board().reset();
}

// Copies the call log (cut to size - 1 characters) and returns its full length.
SIM_EXPORT int gpib32sim_calls(char *buffer, int size) {
  std::lock_guard lock(mutex);
  std::string calls = board().calls();
  if (buffer && size > 0) {
    size_t n = std::min(calls.size(), static_cast<size_t>(size - 1));
    std::memcpy(buffer, calls.data(), n);
    buffer[n] = '\0';
  }
  return static_cast<int>(calls.size());
}
