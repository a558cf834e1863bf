// Module types of the test suite's own: "Probe" (5 channels with every attribute, values
// the test sets, counters of what the device asked) and "Silent" (3 channels that can
// be neither read nor written, and get no control requests).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "device/channels/module_type.h"

namespace qvl::test {

struct ProbeState {
  std::map<uint16_t, std::string> values;   // what read answers ("fail": code 105)
  std::map<uint16_t, std::string> written;  // what write received ("bad": code 104)
  std::map<uint16_t, int> resets;           // control request 6 per channel
  std::map<uint16_t, int> services;         // control request 7 per channel
  std::vector<uint16_t> readCodes;          // every read code, in order
  const dev::ChannelRecord *checked = nullptr; // record of the last configure with mask 0
  std::string lastEscape;                   // text of the last control request 8
  // Range limits (read codes 11001 and 11000) per channel; without one the value is read.
  std::map<uint16_t, std::pair<std::string, std::string>> limits;
  // Zero requests: answered only when zeroing is on (SHOW reports offset and ratio).
  bool zeroing = false;
  uint16_t offset = 0;
  int16_t ratio = 0;
  // Answers to the trigger and block-stream requests, and the count last asked for.
  int16_t triggerAnswer = 9909;
  int16_t streamAnswer = 9909;
  uint32_t streamCount = 0;
};

constexpr uint16_t kProbeCode = 0x0101;
constexpr uint16_t kSilentCode = 0x0102;

dev::ModuleType probeType(ProbeState &state);
dev::ModuleType silentType();

} // namespace qvl::test
