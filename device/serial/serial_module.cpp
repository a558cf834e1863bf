#include "device/serial/serial_module.h"

#include <cstdlib>
#include <cctype>

#include "device/channels/values.h"
#include "device/device.h"
#include "device/interp/outcome.h"
#include "device/serial/engine.h"

namespace qvl::dev::serial {

namespace {

constexpr int16_t kWriteFailed = 104, kReadFailed = 105, kCreateFailed = 106, kWriteWaiting = 113,
                  kReadPending = 114, kBadE = 207, kBadM = 212, kBadR = 219, kNotServed = 9909;

struct Target {
  Engine *engine = nullptr;
  int m = -1;
  int c = -1;
  InstrumentChannel *channel = nullptr;
};

// The module from the type's code, the channel from the number's index.
Target target(Device &device, const ModuleType &type, uint16_t number) {
  Target t;
  t.engine = device.serial.get();
  t.m = static_cast<int>(type.code) - 1;
  t.c = number % 100;
  if (t.engine == nullptr || t.m < 0 || static_cast<size_t>(t.m) >= t.engine->moduleCount())
    t.engine = nullptr;
  else
    t.channel = t.engine->module(t.m).channel(t.c);
  return t;
}

bool analogue(int32_t mode) { return mode < 3 || mode == 5; }

double numberOf(const std::string &text) { return std::strtod(text.c_str(), nullptr); }

bool defaultScale(const ChannelRecord &record) { return record.S == 1.0f && record.O == 0.0f; }

const char *description(int32_t mode) {
  switch (mode) {
  case 1: return "XR E10 MA N U S O";
  case 2: return "XWR E10 MA N U S O";
  case 3: return "XR E10 MD N R01 U";
  case 4: return "XWR E10 MD N R01 U";
  case 5: return "XWR E10 MA N U S O";
  default: return "X E0 MA N U";
  }
}

int16_t configure(Device &device, const ModuleType &type, uint16_t number, ChannelRecord &record, uint16_t mask) {
  Target t = target(device, type, number);
  if (t.channel == nullptr)
    return kCreateFailed;
  int32_t mode = t.channel->mode;
  char letter = analogue(mode) ? 'A' : 'D';
  if (mask & attr::M) {
    record.M = letter;
  } else {
    record.M = static_cast<char>(std::toupper(static_cast<unsigned char>(record.M)));
    if (record.M != letter)
      return kBadM;
  }
  if (mode == 0) {
    if (mask & attr::E)
      record.E = '0';
    else if (record.E != '0')
      return kBadE;
  } else if (mask & attr::E) {
    record.E = '1';
  } else if (record.E != '0' && record.E != '1') {
    return kBadE;
  }
  if (mask & attr::U)
    record.U.clear();
  if (mask & attr::R)
    record.R = 1;
  else if (record.R != 1)
    return kBadR;
  if (mask & attr::S)
    record.S = 1.0f;
  if (mask & attr::O)
    record.O = 0.0f;
  if (t.engine->module(t.m).background() && record.E == '1')
    device.services.request(device, number, request::kService, true);
  if (mask == attr::kAll && !t.channel->name.empty()) {
    device.names.remove(number);
    device.names.assign(number, t.channel->name, device.prefix);
  }
  return code::kOk;
}

int16_t create(Device &device, const ModuleType &type, uint16_t number, ChannelRecord *record) {
  Target t = target(device, type, number);
  if (t.engine == nullptr)
    return kCreateFailed;
  // A module without channels still has its instrument started.
  if (record == nullptr)
    return t.engine->openModule(t.m) == result::kDone ? code::kOk : kCreateFailed;
  if (t.channel == nullptr)
    return kCreateFailed;
  record->reservation = kFree;
  record->permitted = analogue(t.channel->mode) ? (attr::O | attr::S) : attr::R;
  // Every attribute gets its default first, also when the instrument fails to start: the
  // channel stays in the table, and a record left as it was made (scale 0) would read
  // every value of a port that works for other modules as "0".
  int16_t rc = configure(device, type, number, *record, attr::kAll);
  if (t.c == 0 && t.engine->openModule(t.m) != result::kDone)
    return kCreateFailed;
  return rc;
}

int16_t describe(Device &device, const ModuleType &type, uint16_t number, std::string &text) {
  Target t = target(device, type, number);
  text += description(t.channel ? t.channel->mode : 0);
  return code::kOk;
}

int16_t read(Device &device, const ModuleType &type, uint16_t number, ChannelRecord &record, std::string &text,
             uint16_t readCode) {
  Target t = target(device, type, number);
  if (t.channel == nullptr)
    return kReadFailed;
  if (readCode == readcode::kUpperLimit || readCode == readcode::kLowerLimit) {
    const std::string &limit = readCode == readcode::kUpperLimit ? t.channel->max : t.channel->min;
    formatValue(device, text, record.S * numberOf(limit) + record.O, true);
    return code::kOk;
  }
  int16_t rc = t.engine->getValue(t.m, t.c, text);
  if (text.empty())
    text = " ";
  if (!defaultScale(record))
    formatValue(device, text, record.S * numberOf(text) + record.O, true);
  if (rc == result::kDone)
    return code::kOk;
  return rc == result::kNotNow ? kReadPending : kReadFailed;
}

int16_t write(Device &device, const ModuleType &type, uint16_t number, ChannelRecord &record,
              const std::string &value) {
  Target t = target(device, type, number);
  if (t.channel == nullptr)
    return kWriteFailed;
  std::string text = value;
  if (!defaultScale(record)) {
    if (record.S == 0.0f)
      return kWriteFailed; // no instrument value gives this reading
    formatValue(device, text, (numberOf(value) - record.O) / record.S, false);
  }
  if (t.channel->mode != static_cast<int32_t>(Mode::Local) && (t.channel->flags & InstrumentChannel::kWritePending))
    return kWriteWaiting;
  return t.engine->putValue(t.m, t.c, text) == result::kDone ? code::kOk : kWriteFailed;
}

int16_t control(Device &device, const ModuleType &, uint16_t, ChannelRecord *, ControlRequest &request) {
  switch (request.code) {
  case request::kReset:
    return code::kOk;
  case request::kService:
    if (device.serial)
      device.serial->backgroundStep();
    return code::kOk;
  default:
    return kNotServed;
  }
}

} // namespace

ModuleType serialType(const std::string &name, uint16_t channels, int m) {
  ModuleType type;
  type.name = name.substr(0, kModuleNameMax);
  type.channels = channels;
  type.code = static_cast<uint16_t>(m + 1);
  type.ops = ModuleOps{create, describe, configure, read, write, control};
  return type;
}

std::vector<ModuleType> serialTypes(Device &device) {
  std::vector<ModuleType> types;
  if (!device.serial)
    return types;
  for (size_t m = 0; m < device.serial->moduleCount(); ++m) {
    InstrumentModule &module = device.serial->module(static_cast<int>(m));
    types.push_back(serialType(module.name, static_cast<uint16_t>(module.channels.size()), static_cast<int>(m)));
  }
  return types;
}

} // namespace qvl::dev::serial
