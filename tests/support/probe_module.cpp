/*
 * Gives the tests two module types whose callbacks the channel device calls. The Probe callbacks
 * keep no state of their own: each reaches the test's ProbeState through ModuleType::context. They
 * answer reads and zero requests from that state and record reads, writes and control requests in
 * it. Silent sets only create, describe and configure, and accepts only its one mode.
 */
#include "tests/support/probe_module.h"

#include <cstdlib>

#include "device/channels/channel_device.h"
#include "device/channels/values.h"
#include "device/interp/outcome.h"

namespace qvl::test {

namespace {

using dev::ChannelRecord;
using dev::ControlRequest;
using Device = dev::ChannelDevice;
using dev::ModuleType;
namespace attr = dev::attr;

// Valid only for types made by probeType, whose context is the ProbeState it was given.
ProbeState &state(const ModuleType &type) { return *static_cast<ProbeState *>(const_cast<void *>(type.context)); }

int16_t create(Device &, const ModuleType &, uint16_t, ChannelRecord *r) {
  // A null record gets no defaults, but create still reports success.
  if (r == nullptr)
    return 0;
  r->reservation = dev::kFree;
  r->permitted = attr::D | attr::I | attr::R | attr::T | attr::F | attr::O | attr::S | attr::C | attr::W;
  r->enabled = '1';
  r->mode = 'A';
  r->sense = '0';
  r->extraLetter = '0';
  r->rate = 1;
  r->kind = 'H';
  r->extraNumber = 0;
  r->offset = 0;
  r->scale = 1;
  r->inputChannel = -1;
  r->output = 0;
  r->units = "V";
  return 0;
}

int16_t describe(Device &, const ModuleType &, uint16_t, std::string &text) {
  text += "XRW C D01 E01 F I MAB N O R00-19 S THL U W";
  return 0;
}

// Defaults depend on the mode: mode B measures in mV with the low type.
int16_t configure(Device &, const ModuleType &type, uint16_t, ChannelRecord &r, uint16_t mask) {
  // A mask of 0 resets nothing and only stores the record in checked; the checks below still run
  // on it.
  if (mask == 0)
    state(type).checked = &r;
  if (mask & attr::M) r.mode = 'A';
  if (mask & attr::E) r.enabled = '1';
  if (mask & attr::D) r.sense = '0';
  if (mask & attr::I) r.extraLetter = '0';
  if (mask & attr::R) r.rate = 1;
  // Mode is reset before kind and units. With M in the mask, both follow the default mode A;
  // without it, a record in mode B gets 'L' and "mV".
  if (mask & attr::T) r.kind = r.mode == 'B' ? 'L' : 'H';
  if (mask & attr::F) r.extraNumber = 0;
  if (mask & attr::O) r.offset = 0;
  if (mask & attr::S) r.scale = 1;
  if (mask & attr::C) r.inputChannel = -1;
  if (mask & attr::W) r.output = 0;
  if (mask & attr::U) r.units = r.mode == 'B' ? "mV" : "V";
  // The checks run after the resets, on the whole record. A rate of 20 left by the caller fails
  // with 219 even when the mask did not touch R.
  if (r.sense != '0' && r.sense != '1') return 206;
  if (r.enabled != '0' && r.enabled != '1') return 207;
  if (r.mode != 'A' && r.mode != 'B') return 212;
  if (r.rate > 19) return 219;
  if (r.kind != 'H' && r.kind != 'L') return 223;
  return 0;
}

int16_t read(Device &, const ModuleType &type, uint16_t channel, ChannelRecord &, dev::ReadValue &result,
             uint16_t readCode) {
  ProbeState &s = state(type);
  s.readCodes.push_back(readCode);
  // Limits answer only the lower and upper limit read codes; any other read code on such a channel
  // falls through to values.
  if (auto limit = s.limits.find(channel);
      limit != s.limits.end() && (readCode == dev::readcode::kLowerLimit || readCode == dev::readcode::kUpperLimit)) {
    result.text = readCode == dev::readcode::kLowerLimit ? limit->second.first : limit->second.second;
    return result.text == "fail" ? 105 : 0;
  }
  auto it = s.values.find(channel);
  std::string value = it == s.values.end() ? "0" : it->second;
  if (value == "fail")
    return 105;
  char *end = nullptr;
  double number = std::strtod(value.c_str(), &end);
  // Only a value that parses to its end becomes a number: "1.5" is set as 1.5, while "1.5V" goes
  // back as text.
  if (end != value.c_str() && *end == '\0')
    result.setNumber(number);
  else
    result.text = value;
  return 0;
}

int16_t write(Device &, const ModuleType &type, uint16_t channel, ChannelRecord &, const std::string &value) {
  // A rejected value is stored nowhere, so written and values keep what they had.
  if (value == "bad")
    return 104;
  state(type).written[channel] = value;
  // The value is also stored in values, so a later read of the channel answers what was written.
  state(type).values[channel] = value;
  return 0;
}

int16_t control(Device &, const ModuleType &type, uint16_t channel, ChannelRecord *, ControlRequest &request) {
  ProbeState &s = state(type);
  switch (request.code) {
  case dev::request::kReset: ++s.resets[channel]; return 0;
  case dev::request::kService: ++s.services[channel]; return 0;
  case dev::request::kEscape:
    s.lastEscape = request.text ? request.text : "";
    return 0;
  case dev::request::kZeroAuto:
  case dev::request::kZeroShow:
  case dev::request::kZeroDefine:
    if (!s.zeroing)
      return dev::code::kNotSupported;
    if (request.code == dev::request::kZeroDefine) {
      // DEFINE stores count as the offset and size as the ratio. SHOW hands them back in the same
      // fields, and AUTO only succeeds.
      s.offset = static_cast<uint16_t>(request.count);
      s.ratio = request.size;
    } else if (request.code == dev::request::kZeroShow) {
      request.count = static_cast<int16_t>(s.offset);
      request.size = s.ratio;
    }
    return 0;
  case dev::request::kTrigger: return s.triggerAnswer;
  case dev::request::kStream:
    // The stream count is recorded before answering, so it is kept whatever streamAnswer is.
    s.streamCount = request.streamCount;
    return s.streamAnswer;
  default: return dev::code::kNotSupported;
  }
}

int16_t createSilent(Device &, const ModuleType &, uint16_t, ChannelRecord *r) {
  if (r != nullptr) {
    r->reservation = dev::kFree;
    r->permitted = 0;
    r->enabled = '1';
    r->mode = 'S';
    r->units.clear();
  }
  return 0;
}

int16_t describeSilent(Device &, const ModuleType &, uint16_t, std::string &text) {
  text += "X E01 MS N U";
  return 0;
}

int16_t configureSilent(Device &, const ModuleType &, uint16_t, ChannelRecord &r, uint16_t mask) {
  if (mask & attr::M) r.mode = 'S';
  if (mask & attr::E) r.enabled = '1';
  if (mask & attr::U) r.units.clear();
  // Any mode other than 'S' left on the record fails with 212, the same code Probe uses for a bad
  // mode.
  return r.mode == 'S' ? 0 : 212;
}

} // namespace

ModuleType probeType(ProbeState &s) {
  ModuleType t;
  t.name = "Probe";
  t.channels = 5;
  t.code = kProbeCode;
  t.ops.create = create;
  t.ops.describe = describe;
  t.ops.configure = configure;
  t.ops.read = read;
  t.ops.write = write;
  t.ops.control = control;
  // Only the address is kept, so s must outlive the type and every use of it.
  t.context = &s;
  return t;
}

ModuleType silentType() {
  ModuleType t;
  t.name = "Silent";
  t.channels = 3;
  t.code = kSilentCode;
  t.ops.create = createSilent;
  t.ops.describe = describeSilent;
  t.ops.configure = configureSilent;
  return t;
}

} // namespace qvl::test
