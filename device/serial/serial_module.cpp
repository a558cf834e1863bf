/*
 * Implements the operations shared by every serial module type, passing values between channel
 * records and the polling engine. Each operation first resolves its type and channel number to a
 * Target: the engine comes from the type's context, the module index from the type code, and the
 * channel index from the number. create gives a record its defaults through configure, and for
 * channel 0 it starts the instrument. readValue and writeValue go through the engine's getValue
 * and putValue, applying the record's scale and offset unless these are exactly 1 and 0.
 */
#include "device/serial/serial_module.h"

#include <cstdlib>
#include <cctype>

#include "device/channels/channel_device.h"
#include "device/channels/values.h"
#include "device/device.h"
#include "device/interp/outcome.h"
#include "device/serial/engine.h"

namespace qvl::dev::serial {

namespace {


// engine stays null when the type code names no loaded module; channel stays null also when that
// module has no channel c.
struct Target {
  Engine *engine = nullptr;
  int m = -1;
  int c = -1;
  InstrumentChannel *channel = nullptr;
};

// The device's engine, which the type's context holds the place of.
Engine *engineOf(const ModuleType &type) { return static_cast<const std::shared_ptr<Engine> *>(type.context)->get(); }

// The module from the type's code, the channel from the number's index.
Target target(const ModuleType &type, uint16_t number) {
  Target t;
  t.engine = engineOf(type);
  // Code 1 is module 0; code 0 gives -1, which the check below rejects.
  t.m = static_cast<int>(type.code) - 1;
  // Only the last two digits pick the channel: number 1207 gives channel 7.
  t.c = number % 100;
  if (t.engine == nullptr || t.m < 0 || static_cast<size_t>(t.m) >= t.engine->moduleCount())
    t.engine = nullptr;
  else
    t.channel = t.engine->module(t.m).channel(t.c);
  return t;
}

// Analogue: the analogue modes, the local value, and none (any number below the digital modes).
bool analogue(Mode mode) {
  return static_cast<int32_t>(mode) < static_cast<int32_t>(Mode::DigitalIn) || mode == Mode::Local;
}

double numberOf(const std::string &text) { return std::strtod(text.c_str(), nullptr); }

// Only an exact scale of 1 and offset of 0 count as default; values then pass as text,
// unconverted.
bool defaultScale(const ChannelRecord &record) { return record.scale == 1.0f && record.offset == 0.0f; }

const char *description(Mode mode) {
  switch (mode) {
  // Appended by describe; any mode not listed, None included, gets the last text.
  case Mode::AnalogueIn: return "XR E10 MA N U S O";
  case Mode::AnalogueOut: return "XWR E10 MA N U S O";
  case Mode::DigitalIn: return "XR E10 MD N R01 U";
  case Mode::DigitalOut: return "XWR E10 MD N R01 U";
  case Mode::Local: return "XWR E10 MA N U S O";
  default: return "X E0 MA N U";
  }
}

// Attributes in mask take their defaults; every other attribute must already hold its one allowed
// value, or the matching error code is returned.
int16_t configure(ChannelDevice &device, const ModuleType &type, uint16_t number, ChannelRecord &record,
                  uint16_t mask) {
  Target t = target(type, number);
  if (t.channel == nullptr)
    return code::kPortUnusable;
  Mode mode = t.channel->mode;
  char letter = analogue(mode) ? kModeAnalogue : kModeDigital;
  if (mask & attr::M) {
    record.mode = letter;
  } else {
    // A given mode letter is accepted in either case and stored in upper case.
    record.mode = static_cast<char>(std::toupper(static_cast<unsigned char>(record.mode)));
    if (record.mode != letter)
      return code::kBadM;
  }
  // A channel of mode None may only be disabled.
  if (mode == Mode::None) {
    if (mask & attr::E)
      record.enabled = '0';
    else if (record.enabled != '0')
      return code::kBadE;
  } else if (mask & attr::E) {
    record.enabled = '1';
  } else if (record.enabled != '0' && record.enabled != '1') {
    return code::kBadE;
  }
  if (mask & attr::U)
    record.units.clear();
  // The rate is fixed at 1 for every channel.
  if (mask & attr::R)
    record.rate = 1;
  else if (record.rate != 1)
    return code::kBadR;
  if (mask & attr::S)
    record.scale = 1.0f;
  if (mask & attr::O)
    record.offset = 0.0f;
  if (t.engine->module(t.m).background() && record.enabled == '1')
    device.services.request(device, number, request::kService, true);
  // Only a call with every attribute, as create makes, renames the channel; a channel without a
  // name keeps whatever name it had.
  if (mask == attr::kAll && !t.channel->name.empty()) {
    device.names.remove(number);
    device.names.assign(number, t.channel->name, device.prefix);
  }
  return code::kOk;
}

int16_t create(ChannelDevice &device, const ModuleType &type, uint16_t number, ChannelRecord *record) {
  Target t = target(type, number);
  if (t.engine == nullptr)
    return code::kPortUnusable;
  // A module without channels still has its instrument started.
  if (record == nullptr)
    return t.engine->openModule(t.m) == result::kDone ? code::kOk : code::kPortUnusable;
  if (t.channel == nullptr)
    return code::kPortUnusable;
  record->reservation = kFree;
  // Analogue modes may change offset and scale, digital modes only the rate.
  record->permitted = analogue(t.channel->mode) ? (attr::O | attr::S) : attr::R;
  // Every attribute gets its default first, also when the instrument fails to start: the
  // channel stays in the table, and a record left as it was made (scale 0) would read
  // every value of a port that works for other modules as "0".
  int16_t rc = configure(device, type, number, *record, attr::kAll);
  // Only channel 0 starts the instrument; a failed start overrides configure's result.
  if (t.c == 0 && t.engine->openModule(t.m) != result::kDone)
    return code::kPortUnusable;
  return rc;
}

int16_t describe(ChannelDevice &, const ModuleType &type, uint16_t number, std::string &text) {
  Target t = target(type, number);
  text += description(t.channel ? t.channel->mode : Mode::None);
  return code::kOk;
}

int16_t readValue(ChannelDevice &, const ModuleType &type, uint16_t number, ChannelRecord &record, ReadValue &value,
                  uint16_t readCode) {
  Target t = target(type, number);
  if (t.channel == nullptr)
    return code::kExchangeFailed;
  // Limits come from the channel's min and max texts, scaled like a reading, with no exchange on
  // the line.
  if (readCode == readcode::kUpperLimit || readCode == readcode::kLowerLimit) {
    const std::string &limit = readCode == readcode::kUpperLimit ? t.channel->max : t.channel->min;
    value.setNumber(record.scale * numberOf(limit) + record.offset);
    return code::kOk;
  }
  std::string &text = value.text;
  int16_t rc = t.engine->getValue(t.m, t.c, text);
  // The text is set even when the exchange fails; the code below then reports the failure.
  if (text.empty())
    text = " ";
  // Example: scale 2, offset 1 and text "3.5" give the number 8.
  if (!defaultScale(record))
    value.setNumber(record.scale * numberOf(text) + record.offset);
  if (rc == result::kDone)
    return code::kOk;
  return rc == result::kNotNow ? code::kBusy : code::kExchangeFailed;
}

int16_t writeValue(ChannelDevice &, const ModuleType &type, uint16_t number, ChannelRecord &record,
                   const std::string &value) {
  Target t = target(type, number);
  if (t.channel == nullptr)
    return code::kCannotSend;
  std::string text = value;
  if (!defaultScale(record)) {
    if (record.scale == 0.0f)
      return code::kCannotSend; // no instrument value gives this reading
    // The inverse of a reading: 8 with offset 1 and scale 2 sends 3.5.
    text = formatNumber((numberOf(value) - record.offset) / record.scale);
  }
  // send clears kWritePending once a prompt inserts this channel's value, so a second write waits
  // until then.
  if (t.channel->mode != Mode::Local && (t.channel->flags & InstrumentChannel::kWritePending))
    return code::kWriteWaiting;
  return t.engine->putValue(t.m, t.c, text) == result::kDone ? code::kOk : code::kCannotSend;
}

int16_t control(ChannelDevice &, const ModuleType &type, uint16_t, ChannelRecord *, ControlRequest &request) {
  switch (request.code) {
  case request::kReset:
    return code::kOk;
  case request::kService:
    if (Engine *engine = engineOf(type))
      engine->backgroundStep();
    return code::kOk;
  default:
    return code::kNotSupported;
  }
}

} // namespace

ModuleType serialType(const std::string &name, uint16_t channels, int m, const std::shared_ptr<Engine> &engine) {
  ModuleType type;
  type.name = name.substr(0, kModuleNameMax);
  type.channels = channels;
  // m + 1 keeps code 0 from naming any module.
  type.code = static_cast<uint16_t>(m + 1);
  type.ops = ModuleOps{create, describe, configure, readValue, writeValue, control};
  // The address of the caller's shared_ptr is kept, not a copy; engineOf casts it back.
  type.context = &engine;
  return type;
}

std::vector<ModuleType> serialTypes(Device &device) {
  std::vector<ModuleType> types;
  if (!device.serial)
    return types;
  for (size_t m = 0; m < device.serial->moduleCount(); ++m) {
    InstrumentModule &module = device.serial->module(static_cast<int>(m));
    types.push_back(
        serialType(module.name, static_cast<uint16_t>(module.channels.size()), static_cast<int>(m), device.serial));
  }
  return types;
}

} // namespace qvl::dev::serial
