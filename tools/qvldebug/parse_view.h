// A reply run through the device's parser step by step: each value with its channel,
// the bytes each step consumed, and where the template stops matching.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/serial/instrument.h"

namespace qvl::tools {

namespace serial = dev::serial;

struct ParsedValue {
  uint32_t step; // index of the step that gave it
  int16_t channel;
  std::string value;
};

struct ParseView {
  std::vector<ParsedValue> values;
  std::vector<int32_t> consumed; // bytes per step, in order
  int32_t end = 0;               // 32000 stopped matching, 32001 malformed step, 32002 finished
  size_t templateAt = 0;         // where the template stood at the end
  size_t dataAt = 0;             // bytes the steps consumed
};

ParseView viewParse(const std::string &templ, const std::vector<uint8_t> &reply);

// Steps, values (with the module's channel names) and the end, as text.
std::string describeParse(const ParseView &view, const std::string &templ, const std::vector<uint8_t> &reply,
                          const serial::InstrumentModule &module);

} // namespace qvl::tools
