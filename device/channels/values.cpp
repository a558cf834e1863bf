#include "device/channels/values.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "device/device.h"
#include "device/interp/outcome.h"

namespace qvl::dev {

namespace {
} // namespace

bool unreadable(Device &device, uint16_t channel) {
  const ChannelRecord *record = device.channels.record(channel);
  return record != nullptr && (record->reserved() || record->E == '0');
}

bool readable(Device &device, uint16_t channel) {
  return device.channels.record(channel) != nullptr && !unreadable(device, channel);
}

uint16_t firstReadable(Device &device, uint16_t channel, uint16_t last) {
  for (; channel != kNoChannel && channel <= last; channel = device.channels.next(channel))
    if (readable(device, channel))
      return channel;
  return kNoChannel;
}

int16_t readOne(Device &device, uint16_t channel, uint16_t readCode, std::string &text) {
  const ModuleType &type = device.channels.typeOf(channel);
  ChannelRecord *record = device.channels.record(channel);
  if (record == nullptr || type.ops.read == nullptr)
    return code::kCannotRead;
  text.clear();
  int16_t rc = type.ops.read(device, type, channel, *record, text, readCode);
  if (text.size() > kReadTextMax)
    text.resize(kReadTextMax);
  return rc;
}

int16_t readChannel(Device &device, uint16_t channel, uint16_t readCode, float *number, std::string *text) {
  ChannelRecord *record = device.channels.record(channel);
  if (record == nullptr)
    return code::kReadInvalid;
  if (record->reserved() || record->E == '0')
    return code::kUnreadable;
  const ModuleType &type = device.channels.typeOf(channel);
  if (type.ops.read == nullptr)
    return code::kCannotRead;
  // A read inside a read (a monitor evaluating its input) keeps the outer capture.
  int savedState = device.captureState;
  double savedValue = device.captured;
  device.captureState = text != nullptr ? 1 : 2;
  std::string value;
  int16_t rc = type.ops.read(device, type, channel, *record, value, readCode);
  bool captured = device.captureState == 3;
  double capturedValue = device.captured;
  device.captureState = savedState;
  device.captured = savedValue;
  if (rc != code::kOk)
    return rc;
  if (value.size() > kValueTextMax)
    value.resize(kValueTextMax);
  if (text != nullptr)
    *text = value;
  if (number != nullptr) {
    if (captured) {
      *number = static_cast<float>(capturedValue);
    } else {
      char *end = nullptr;
      double v = std::strtod(value.c_str(), &end);
      if (end == value.c_str())
        return code::kNotANumber;
      *number = static_cast<float>(v);
    }
  }
  return code::kOk;
}

int16_t writeChannel(Device &device, uint16_t channel, const std::string &value) {
  ChannelRecord *record = device.channels.record(channel);
  if (record == nullptr)
    return code::kWriteInvalid;
  const ModuleType &type = device.channels.typeOf(channel);
  if (type.ops.write == nullptr)
    return code::kCannotWrite;
  if (record->reserved() || record->E == '0')
    return code::kUnwritable;
  return type.ops.write(device, type, channel, *record, value);
}

void formatValue(Device &device, std::string &text, double value, bool captureAllowed) {
  if (captureAllowed && (device.captureState == 1 || device.captureState == 2)) {
    bool numberOnly = device.captureState == 2;
    device.captureState = 3;
    device.captured = value;
    if (numberOnly)
      return;
  }
  char buffer[64];
  if (std::fabs(value) <= 0.01) {
    std::snprintf(buffer, sizeof buffer, "%.6f", value);
    text = buffer;
    if (text == "0.000000" || text == "-0.000000")
      text = "0";
  } else {
    std::snprintf(buffer, sizeof buffer, "%g", value);
    text = buffer;
  }
}

} // namespace qvl::dev
