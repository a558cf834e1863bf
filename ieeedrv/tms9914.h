// Register map of the TMS9914A controller chip on the card, relative to the card's base.
#pragma once

#include <cstdint>

namespace qvl::gpib::tms9914 {

constexpr uint16_t kDefaultBase = 0x2A0;
constexpr uint16_t kPortCount = 8;

// Register offsets (reading / writing).
constexpr uint16_t kIntStatus0 = 0;      // read: byte in, byte out, END
constexpr uint16_t kIntMask0 = 0;        // write
constexpr uint16_t kIntStatus1 = 1;      // read: error
constexpr uint16_t kIntMask1 = 1;        // write
constexpr uint16_t kBoardControl = 2;    // write only, a register of the card
constexpr uint16_t kBusStatus = 3;       // read
constexpr uint16_t kAuxCommand = 3;      // write
constexpr uint16_t kCommandPassThrough = 6; // read: the parallel poll response
constexpr uint16_t kDataIn = 7;          // read
constexpr uint16_t kDataOut = 7;         // write

// Interrupt status 0.
constexpr uint8_t kByteIn = 0x20;
constexpr uint8_t kByteOut = 0x10;
constexpr uint8_t kEnd = 0x08;
// Interrupt status 1.
constexpr uint8_t kError = 0x40;

// Bus status.
constexpr uint8_t kBusAtn = 0x80;
constexpr uint8_t kBusDav = 0x40;
constexpr uint8_t kBusNdac = 0x20;
constexpr uint8_t kBusNrfd = 0x10;
constexpr uint8_t kBusEoi = 0x08;
constexpr uint8_t kBusSrq = 0x04;
constexpr uint8_t kBusIfc = 0x02;
constexpr uint8_t kBusRen = 0x01;

// The only value the driver writes to the board control register.
constexpr uint8_t kBoardControlValue = 0x08;

// Auxiliary commands; bit 7 sets, its absence clears, where the command has the bit.
constexpr uint8_t kAuxResetOn = 0x80;
constexpr uint8_t kAuxResetOff = 0x00;
constexpr uint8_t kAuxHoldoffAll = 0x83;
constexpr uint8_t kAuxReleaseHoldoff = 0x02;
constexpr uint8_t kAuxReleaseHoldoffSet = 0x82;
constexpr uint8_t kAuxNewByteFalse = 0x05;
constexpr uint8_t kAuxSendEoi = 0x08;
constexpr uint8_t kAuxListenOnlyOn = 0x89;
constexpr uint8_t kAuxListenOnlyOff = 0x09;
constexpr uint8_t kAuxTalkOnlyOn = 0x8A;
constexpr uint8_t kAuxTalkOnlyOff = 0x0A;
constexpr uint8_t kAuxStandby = 0x0B;
constexpr uint8_t kAuxTakeControl = 0x0C;
constexpr uint8_t kAuxParallelPollOn = 0x8E;
constexpr uint8_t kAuxParallelPollOff = 0x0E;
constexpr uint8_t kAuxIfcOn = 0x8F;
constexpr uint8_t kAuxIfcOff = 0x0F;
constexpr uint8_t kAuxRenOn = 0x90;
constexpr uint8_t kAuxRenOff = 0x10;

} // namespace qvl::gpib::tms9914
