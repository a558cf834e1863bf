// The calls and status variables of the GPIB card vendor's board library, as the library
// uses them when the driver is missing: the Windows library's names and those of the
// Linux GPIB library (<gpib/ib.h>), whose values are the same. Values not named here are
// the vendor's.
#pragma once

#include <cstdint>

namespace qvl::gpib::vendor {

// Status word bits (ibsta).
constexpr int kErr = 0x8000;
constexpr int kTimo = 0x4000;
constexpr int kEnd = 0x2000;
constexpr int kSrqi = 0x1000;
constexpr int kCmpl = 0x0100;
constexpr int kDtas = 0x0002;
// Error codes (iberr).
constexpr int kEdvr = 0;
constexpr int kEcic = 1;
constexpr int kEnol = 2;
constexpr int kEadr = 3;
constexpr int kEarg = 4;
constexpr int kEabo = 6;
// Configuration options (ibconfig).
constexpr int kOptPrimaryAddress = 0x01;
constexpr int kOptTimeout = 0x03;
constexpr int kOptEndOnLast = 0x04;       // EOI with the last byte written
constexpr int kOptEosRead = 0x0C;         // reads end on the EOS character
constexpr int kOptEosChar = 0x0F;
constexpr int kOptEndBitIsNormal = 0x1A;  // 0: END in ibsta only for EOI, not for EOS
// Bus line bits (iblines).
constexpr int kLineEoi = 0x8000;
constexpr int kLineAtn = 0x4000;
constexpr int kLineSrq = 0x2000;
constexpr int kLineRen = 0x1000;
constexpr int kLineIfc = 0x0800;
// Time-out codes (ibconfig option 3): 0 none, 5 1 ms, 7 10 ms, 8 30 ms, 9 100 ms,
// 10 300 ms, 11 1 s, 12 3 s, 13 10 s, 14 30 s, up to 17 1000 s.
constexpr int kTimeoutNone = 0;

// ibfindA in the Windows library, ibfind in the Linux GPIB library.
using IbFind = int (*)(const char *name);
using IbSic = int (*)(int ud);
using IbConfig = int (*)(int ud, int option, int value);
using IbCmd = int (*)(int ud, const void *buffer, long count);
using IbRd = int (*)(int ud, void *buffer, long count);
using IbWrt = int (*)(int ud, const void *buffer, long count);
using IbRpp = int (*)(int ud, char *response);
using IbSre = int (*)(int ud, int value);
using IbGts = int (*)(int ud, int value);
using IbWait = int (*)(int ud, int mask);
using IbLines = int (*)(int ud, short *lines);
// ThreadIbsta, ThreadIberr and ThreadIbcnt of the Linux GPIB library.
using ThreadStatus = int (*)();

} // namespace qvl::gpib::vendor
