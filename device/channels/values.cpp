/*
 * Wraps the module types' read and write operations with record, reserved and enabled checks and
 * text-length limits. readOne serves READ and AREAD. readChannel serves other callers and can turn
 * the text into a number. ReadValue::setNumber and formatNumber let read operations give both the
 * number and its text.
 */
#include "device/channels/values.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "device/channels/channel_device.h"
#include "device/interp/outcome.h"

namespace qvl::dev {

namespace {
} // namespace

bool unreadable(ChannelDevice &device, uint16_t channel) {
  const ChannelRecord *record = device.channels.record(channel);
  // A missing record is not unreadable, which is why readable also requires a record.
  return record != nullptr && (record->reserved() || record->enabled == '0');
}

bool readable(ChannelDevice &device, uint16_t channel) {
  return device.channels.record(channel) != nullptr && !unreadable(device, channel);
}

uint16_t firstReadable(ChannelDevice &device, uint16_t channel, uint16_t last) {
  // The walk ends at kNoChannel or at the first channel past last.
  for (; channel != kNoChannel && channel <= last; channel = device.channels.next(channel))
    if (readable(device, channel))
      return channel;
  return kNoChannel;
}

int16_t readOne(ChannelDevice &device, uint16_t channel, uint16_t readCode, std::string &text) {
  const ModuleType &type = device.channels.typeOf(channel);
  ChannelRecord *record = device.channels.record(channel);
  if (record == nullptr || type.ops.read == nullptr)
    return code::kCannotRead;
  ReadValue value;
  int16_t rc = type.ops.read(device, type, channel, *record, value, readCode);
  // The text is kept even when the read operation returns an error code; READ truncates it to 99
  // characters.
  text = std::move(value.text);
  if (text.size() > kReadTextMax)
    text.resize(kReadTextMax);
  return rc;
}

int16_t readChannel(ChannelDevice &device, uint16_t channel, uint16_t readCode, float *number, std::string *text) {
  ChannelRecord *record = device.channels.record(channel);
  if (record == nullptr)
    return code::kReadInvalid;
  // A reserved or disabled channel is refused before its type is looked at.
  if (record->reserved() || record->enabled == '0')
    return code::kUnreadable;
  const ModuleType &type = device.channels.typeOf(channel);
  if (type.ops.read == nullptr)
    return code::kCannotRead;
  ReadValue value;
  // When no text is wanted, numberOnly lets setNumber skip formatting.
  value.numberOnly = text == nullptr;
  int16_t rc = type.ops.read(device, type, channel, *record, value, readCode);
  if (rc != code::kOk)
    return rc;
  if (value.text.size() > kValueTextMax)
    value.text.resize(kValueTextMax);
  if (text != nullptr)
    *text = value.text;
  if (number != nullptr) {
    if (value.number) {
      *number = static_cast<float>(*value.number);
    } else {
      char *end = nullptr;
      // Without a number from the read operation, the text is parsed. strtod takes its leading
      // numeric part, so "12.5V" gives 12.5, while a text with no leading number gives
      // kNotANumber.
      double v = std::strtod(value.text.c_str(), &end);
      if (end == value.text.c_str())
        return code::kNotANumber;
      *number = static_cast<float>(v);
    }
  }
  return code::kOk;
}

int16_t writeChannel(ChannelDevice &device, uint16_t channel, const std::string &value) {
  ChannelRecord *record = device.channels.record(channel);
  if (record == nullptr)
    return code::kWriteInvalid;
  const ModuleType &type = device.channels.typeOf(channel);
  // The write operation is checked before the reserved or enabled state. A type without one
  // therefore reports kCannotWrite even for a disabled channel.
  if (type.ops.write == nullptr)
    return code::kCannotWrite;
  if (record->reserved() || record->enabled == '0')
    return code::kUnwritable;
  return type.ops.write(device, type, channel, *record, value);
}

void ReadValue::setNumber(double value) {
  number = value;
  if (!numberOnly)
    text = formatNumber(value);
}

std::string formatNumber(double value) {
  char buffer[64];
  // Small magnitudes get six decimals, e.g. 0.0042 gives "0.004200". Values that round to zero,
  // such as 1e-7 or -1e-7, become "0". Larger values use %g, e.g. 12345678 gives "1.23457e+07".
  if (std::fabs(value) <= 0.01) {
    std::snprintf(buffer, sizeof buffer, "%.6f", value);
    std::string text = buffer;
    return text == "0.000000" || text == "-0.000000" ? "0" : text;
  }
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

} // namespace qvl::dev
