#include "device/monitor/monitor.h"

#include <cctype>
#include <cmath>
#include <new>
#include <strings.h>

#include "device/channels/attributes.h"
#include "device/channels/values.h"
#include "device/device.h"
#include "device/interp/outcome.h"
#include "device/monitor/pid.h"

namespace qvl::dev {

int16_t monitorAlarmRead(Device &device, uint16_t channel, uint16_t position, std::string &text);
void monitorSlotReplaced(Device &device, int slot);

namespace {

constexpr uint16_t kChannels = 20;
constexpr uint16_t kPermitted = attr::D | attr::R | attr::T | attr::O | attr::S | attr::C | attr::W;
constexpr char kDescription[] = "XRW C DHL E01 MZ N O R00-19 S THLOP U W";
constexpr double kNoResetLevel = 9.999e9;
constexpr size_t kDefaultReplyRoom = 100;


using namespace monitorstate;

uint16_t asChannel(int16_t c) { return static_cast<uint16_t>(c); }

// A channel that a monitor may watch or drive: it exists and is no monitor channel
// (whose link field holds its own link).
bool watchable(Device &device, uint16_t channel) {
  const ChannelRecord *r = device.channels.record(channel);
  if (r == nullptr)
    return false;
  char m = static_cast<char>(std::toupper(static_cast<unsigned char>(r->M)));
  return m != 'Z' && m != 'M';
}

bool hasResetLevel(const ChannelRecord &r) { return std::fabs(static_cast<double>(r.O)) <= kNoResetLevel; }

MonitorLink *linkOf(Device &device, uint16_t channel) {
  for (MonitorLink *l = device.monitor.head; l != nullptr; l = l->next)
    if (asChannel(l->channel) == channel)
      return l;
  return nullptr;
}

// Takes or gives back the link's hold on its output. With the write step the output is
// written "1" on every hold (direct sense) and "0" when the last hold goes.
int16_t drive(Device &device, MonitorLink &link, bool on, bool write) {
  if (link.output == kNoChannel)
    return code::kOk;
  bool inverted = link.output >= kDrivesInverted;
  uint16_t channel = inverted ? static_cast<uint16_t>(link.output - kDrivesInverted) : link.output;
  ChannelRecord *out = device.channels.record(channel);
  if (on) {
    if (out == nullptr)
      return code::kCannotWrite;
    if (out->reserved() || out->E == '0')
      return code::kUnwritable;
    if (!link.holding) {
      ++out->hold;
      link.holding = true;
    }
    if (write)
      writeChannel(device, channel, inverted ? "0" : "1");
    return code::kOk;
  }
  // Giving back: a hold that was never counted is not taken from the others, and a
  // disabled output still loses the hold (only the write is skipped), so no output
  // stays held by a monitor that let go.
  if (!link.holding)
    return code::kLinkInconsistent;
  link.holding = false;
  if (out == nullptr)
    return code::kCannotWrite;
  if (out->hold == 0)
    return code::kLinkInconsistent;
  --out->hold;
  if (out->reserved() || out->E == '0')
    return code::kUnwritable;
  if (out->hold == 0 && write)
    writeChannel(device, channel, inverted ? "1" : "0");
  return code::kOk;
}

// Takes channel n's link out of the list, giving back its hold. r is the record being
// configured (the table's or DEFINE's working copy).
void unlink(Device &device, uint16_t n, ChannelRecord &r) {
  MonitorLink **at = &device.monitor.head;
  while (*at != nullptr && asChannel((*at)->channel) != n)
    at = &(*at)->next;
  MonitorLink *link = *at;
  if (link == nullptr)
    return;
  // An input that is gone has no first watcher to move on; the link goes all the same,
  // or the channel could never be configured again.
  if (ChannelRecord *in = device.channels.record(asChannel(link->input)); in != nullptr && in->link == link)
    in->link = link->next != nullptr && link->next->input == link->input ? link->next : nullptr;
  *at = link->next;
  r.link = nullptr;
  if (link->holding)
    drive(device, *link, false, true);
  r.alarmState = 0;
  if (ChannelRecord *own = link->record; own != &r && own != nullptr) {
    own->link = nullptr;
    own->alarmState = 0;
  }
  delete link;
  device.monitor.cursor = device.monitor.head;
}

int16_t link(Device &device, uint16_t n, ChannelRecord &r) {
  MonitorLink *previous = nullptr;
  MonitorLink **at = &device.monitor.head;
  while (*at != nullptr &&
         ((*at)->input < r.C || ((*at)->input == r.C && (*at)->channel < static_cast<int16_t>(n)))) {
    previous = *at;
    at = &(*at)->next;
  }
  auto *made = new (std::nothrow) MonitorLink;
  if (made == nullptr)
    return code::kOutOfMemory;
  made->record = device.channels.record(n);
  made->channel = static_cast<int16_t>(n);
  made->input = r.C;
  made->output = r.W == kNoChannel ? kNoChannel : static_cast<uint16_t>(r.W + (r.D == 'L' ? kDrivesInverted : 0));
  made->countdown = 0;
  if (r.T == 'P') {
    int slot = ownedLoop(device, n);
    if (!device.monitor.loops[static_cast<size_t>(slot)].initialised)
      startLoop(device, slot, asChannel(r.C), r.W);
    made->state = static_cast<char>(slot);
  } else {
    made->state = r.T == 'O' ? kOff : kClear;
  }
  made->next = *at;
  *at = made;
  r.alarmState = 0;
  r.link = made;
  device.monitor.cursor = made;
  if (previous == nullptr || previous->input != r.C)
    device.channels.record(asChannel(r.C))->link = made;
  return code::kOk;
}

int16_t configureSteps(Device &device, uint16_t n, ChannelRecord &r, uint16_t mask) {
  auto upper = [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); };
  if (mask & attr::M)
    r.M = 'Z';
  else if ((r.M = upper(r.M)) != 'Z')
    return code::kBadM;
  if (mask & attr::T)
    r.T = 'H';
  else if (r.T = upper(r.T); r.T != 'H' && r.T != 'L' && r.T != 'O' && r.T != 'P')
    return code::kBadT;
  if (mask & attr::D)
    r.D = 'H';
  else if (r.D = upper(r.D); r.D != 'H' && r.D != 'L')
    return code::kBadD;
  if (mask & attr::R)
    r.R = 4;
  else if (r.R > 19)
    return code::kBadR;
  if (mask & attr::O)
    r.O = 0;
  if (mask & attr::S)
    r.S = 0;
  if (mask & attr::C)
    r.C = static_cast<int16_t>(kNoChannel);
  else if (asChannel(r.C) != kNoChannel && !watchable(device, asChannel(r.C)))
    return code::kReferenceNotNumber;
  if (mask & attr::W)
    r.W = kNoChannel;
  else if (r.W != kNoChannel && !watchable(device, r.W))
    return code::kBadW;
  if (mask & attr::U)
    r.U = r.T == 'P' ? "calculated" : "state";
  if (mask & attr::E)
    r.E = '0';
  else if (r.E != '0' && r.E != '1')
    return code::kBadE;
  if (r.T == 'P') {
    if (claimLoop(device, n) < 0)
      return code::kOutOfMemory;
  } else {
    releaseLoops(device, n);
  }
  unlink(device, n, r);
  if (r.E == '0' || asChannel(r.C) == kNoChannel) {
    if (r.T == 'P')
      markLoopNotInitialised(device, n);
    return code::kOk;
  }
  return link(device, n, r);
}

int16_t configure(Device &device, const ModuleType &, uint16_t n, ChannelRecord &r, uint16_t mask) {
  bool own = device.channels.record(n) == &r;
  // The table's record may carry a link that DEFINE's working copy has already replaced.
  if (own)
    r.link = linkOf(device, n);
  int16_t rc = configureSteps(device, n, r, mask);
  if (rc != code::kOk && own) {
    // A link must agree with the record it belongs to; when the record cannot be
    // brought back to its link, the link goes.
    MonitorLink *l = linkOf(device, n);
    if (l != nullptr && (r.E != '1' || r.C != l->input || r.M != 'Z'))
      unlink(device, n, r);
    r.link = linkOf(device, n);
  }
  return rc;
}

int16_t create(Device &device, const ModuleType &type, uint16_t n, ChannelRecord *r) {
  device.alarmRead = monitorAlarmRead;
  device.slotReplaced = monitorSlotReplaced;
  if (r == nullptr)
    return code::kOk;
  r->reservation = kFree;
  r->permitted = kPermitted;
  configure(device, type, n, *r, attr::kAll);
  return code::kOk;
}

int16_t describe(Device &, const ModuleType &, uint16_t, std::string &text) {
  text += kDescription;
  return code::kOk;
}

// Judges the value; for kind P runs a control step. Returns the controller output of
// kind P (0 for the others).
double evaluate(Device &device, MonitorLink &l, float v) {
  ChannelRecord &r = *l.record;
  switch (r.T) {
  case 'P': return stepLoop(device, static_cast<unsigned char>(l.state), r.S, v, r.W);
  case 'H':
  case 'L':
  case 'O': {
    bool high = r.T != 'L';
    if (r.alarmState == 0) {
      if (high ? v >= r.S : v <= r.S) {
        r.alarmState = 1;
        l.state = r.T == 'H' ? kHighTripped : r.T == 'L' ? kLowTripped : kOn;
        drive(device, l, true, true);
      }
    } else if ((high ? v < r.O : v > r.O) && (r.T == 'O' || hasResetLevel(r))) {
      r.alarmState = 0;
      l.state = r.T == 'O' ? kOff : kClear;
      drive(device, l, false, true);
    }
    return 0;
  }
  default: return 0;
  }
}

int16_t read(Device &device, const ModuleType &, uint16_t n, ChannelRecord &r, std::string &text, uint16_t code) {
  if (code == readcode::kUpperLimit || code == readcode::kLowerLimit) {
    bool upper = code == readcode::kUpperLimit;
    if (r.T == 'P') {
      int slot = ownedLoop(device, n);
      double value = slot < 0 ? (upper ? 100 : 0) : upper ? loopUpper(device, slot) : loopLower(device, slot);
      formatValue(device, text, value, true);
    } else {
      text = upper ? "1" : "0";
    }
    return code::kOk;
  }
  float value = 0;
  if (readChannel(device, asChannel(r.C), readcode::kEvaluateOnly, &value, nullptr) != code::kOk)
    return code::kInputUnreadable;
  MonitorLink *l = r.link;
  double output = 0;
  if (l != nullptr)
    output = evaluate(device, *l, value);
  else if (int slot = ownedLoop(device, n); slot >= 0)
    output = device.monitor.loops[static_cast<size_t>(slot)].lastOutput;
  if (code == readcode::kEvaluateOnly)
    return code::kOk;
  if (r.T == 'P') {
    formatValue(device, text, output, true);
  } else {
    bool on = l != nullptr && (l->state == kHighTripped || l->state == kLowTripped || l->state == kOn);
    text = on ? "1" : "0";
  }
  return code::kOk;
}

int16_t write(Device &device, const ModuleType &, uint16_t, ChannelRecord &r, const std::string &value) {
  if (r.T == 'O' || r.T == 'P')
    return code::kCannotWrite;
  char c = value.empty() ? '\0' : value[0];
  if (c != '0' && c != '1')
    return code::kNoValue;
  // A channel without a link (no input) has no state to latch or clear.
  MonitorLink *l = r.link;
  if (l == nullptr)
    return code::kOk;
  if (c == '1') {
    l->state = r.T == 'H' ? kHighTripped : kLowTripped;
    return code::kOk;
  }
  l->state = kClear;
  if (!hasResetLevel(r) && r.alarmState == 1) {
    r.alarmState = 0;
    drive(device, *l, false, false);
  }
  return code::kOk;
}

std::string checkReply(Device &device, size_t room) {
  std::vector<std::string> codes = checkMonitorList(device);
  std::string reply = "Check:";
  constexpr size_t kTail = 16; // "+NNN F " and "End"
  size_t listed = 0;
  for (; listed < codes.size(); ++listed) {
    bool lastOne = listed + 1 == codes.size();
    if (reply.size() + codes[listed].size() + (lastOne ? 3 : kTail) > room)
      break;
    reply += codes[listed];
  }
  if (listed < codes.size()) {
    bool failed = false;
    for (size_t i = listed; i < codes.size(); ++i)
      failed = failed || codes[i] != "P ";
    reply += "+" + std::to_string(codes.size() - listed) + (failed ? " F " : " P ");
  }
  return reply + "End";
}

int16_t escape(Device &device, uint16_t n, const ChannelRecord &r, ControlRequest &request) {
  std::string local;
  std::string &reply = request.reply != nullptr ? *request.reply : local;
  const char *text = request.text != nullptr ? request.text : "";
  if (strncasecmp(text, "Menu", 4) == 0) {
    reply = r.T == 'P' ? "Prop Integ Deriv Check" : "Check";
    return code::kOk;
  }
  if (strncasecmp(text, "Che", 3) == 0) {
    size_t room = request.size > 0 ? static_cast<size_t>(request.size) - 1 : kDefaultReplyRoom - 1;
    reply = checkReply(device, room);
    return code::kOk;
  }
  if (strncasecmp(text, "Pro", 3) == 0 || strncasecmp(text, "Int", 3) == 0 || strncasecmp(text, "Der", 3) == 0)
    return tuneLoop(device, n, request, reply);
  return code::kEscapeFunction;
}

int16_t control(Device &device, const ModuleType &type, uint16_t n, ChannelRecord *r, ControlRequest &request) {
  if (r == nullptr)
    return code::kNotSupported;
  switch (request.code) {
  case request::kReset: configure(device, type, n, *r, attr::kAll); return code::kOk;
  case request::kEscape: return escape(device, n, *r, request);
  case request::kEvaluate:
    if (r->link != nullptr && request.value != nullptr)
      evaluate(device, *r->link, *request.value);
    return code::kOk;
  default: return code::kNotSupported;
  }
}

const ModuleType *monitorTypeOf(Device &device, uint16_t channel) {
  const ModuleType &type = device.channels.typeOf(channel);
  return type.code == kMonitorTypeCode ? &type : nullptr;
}

} // namespace

// The alarm read of AREAD: the value, then a mark for each alarm that the value leaves
// tripped, from the channel's first watcher on.
int16_t monitorAlarmRead(Device &device, uint16_t channel, uint16_t position, std::string &text) {
  float value = 0;
  int16_t rc = readChannel(device, channel, position, &value, &text);
  if (rc == code::kNotANumber)
    return code::kOk;
  if (rc != code::kOk)
    return rc;
  ChannelRecord *in = device.channels.record(channel);
  for (MonitorLink *l = in->link; l != nullptr && asChannel(l->input) == channel; l = l->next) {
    uint16_t monitor = asChannel(l->channel);
    const ModuleType &type = device.channels.typeOf(monitor);
    if (type.ops.control == nullptr)
      continue;
    ControlRequest evaluateRequest;
    evaluateRequest.code = request::kEvaluate;
    evaluateRequest.value = &value;
    type.ops.control(device, type, monitor, l->record, evaluateRequest);
    if (l->state == kHighTripped || l->state == kLowTripped) {
      text += l->state == kHighTripped ? '/' : '\\';
      const std::string *name = device.names.nameOf(monitor);
      text += name != nullptr ? *name : fullChannel(device, monitor);
    }
  }
  return code::kOk;
}

// After CHW: a monitor whose input or output was in the slot follows the new channel
// when it can still be watched or driven, and loses it otherwise. Either way it is
// relinked as by a redefinition (alarm clear, hold given back, loop started again),
// since the new channel starts with no watcher and no hold of its own.
void monitorSlotReplaced(Device &device, int slot) {
  auto inSlot = [slot](uint16_t c) { return c != kNoChannel && c / 100 == slot; };
  for (int s = 0; s < kModuleSlots; ++s) {
    const ModuleType &type = device.channels.typeOfSlot(s);
    if (type.code != kMonitorTypeCode || type.ops.configure == nullptr)
      continue;
    std::vector<ChannelRecord> &records = device.channels.slots[static_cast<size_t>(s)].records;
    for (size_t i = 0; i < records.size(); ++i) {
      ChannelRecord &r = records[i];
      uint16_t n = static_cast<uint16_t>(s * 100 + static_cast<int>(i));
      bool input = inSlot(asChannel(r.C)), output = inSlot(r.W);
      if (!input && !output)
        continue;
      if (input && !watchable(device, asChannel(r.C)))
        r.C = static_cast<int16_t>(kNoChannel);
      if (output && !watchable(device, r.W))
        r.W = kNoChannel;
      if (r.T == 'P')
        markLoopNotInitialised(device, n);
      // Links to the old records are stale: the new records hold no watcher or hold.
      if (MonitorLink *l = linkOf(device, n); l != nullptr && output)
        l->holding = false;
      type.ops.configure(device, type, n, r, 0);
    }
  }
}

ModuleType monitorType() {
  ModuleType t;
  t.name = "Monitor";
  t.channels = kChannels;
  t.code = kMonitorTypeCode;
  t.ops.create = create;
  t.ops.describe = describe;
  t.ops.configure = configure;
  t.ops.read = read;
  t.ops.write = write;
  t.ops.control = control;
  return t;
}

void monitorScanStep(Device &device) {
  MonitorState &state = device.monitor;
  MonitorLink *l = state.cursor != nullptr ? state.cursor : state.head;
  if (l == nullptr)
    return;
  int16_t visited = l->channel;
  if (l->countdown > 0) {
    --l->countdown;
  } else {
    l->countdown = static_cast<int8_t>(l->record->R);
    // The channel read path refuses a reserved or disabled monitor channel.
    readChannel(device, asChannel(visited), readcode::kEvaluateOnly, nullptr, nullptr);
  }
  // The evaluation drives outputs through other module types; the cursor is taken up
  // again from the list as it now stands.
  l = linkOf(device, asChannel(visited));
  state.cursor = l != nullptr && l->next != nullptr ? l->next : state.head;
}

bool tripped(const MonitorLink &link) {
  return link.record != nullptr && link.record->T != 'P' &&
         (link.state == kHighTripped || link.state == kLowTripped);
}

uint16_t monitorOutput(const Device &device, int16_t monitorChannel) {
  const ChannelRecord *r = const_cast<Device &>(device).channels.record(asChannel(monitorChannel));
  return r == nullptr ? kNoChannel : r->W;
}

std::vector<std::string> checkMonitorList(Device &device) {
  std::vector<std::string> codes;
  int lastInput = -1; // no input met yet (inputs are 0 to 9999)
  for (MonitorLink *l = device.monitor.head; l != nullptr; l = l->next) {
    uint16_t n = asChannel(l->channel);
    ChannelRecord *r = device.channels.record(n);
    const char *verdict = "P ";
    if (r == nullptr || monitorTypeOf(device, n) == nullptr) {
      verdict = "F1 ";
    } else if (l->record != r) {
      verdict = "F2 ";
    } else if (r->M != 'Z') {
      verdict = "F3 ";
    } else if (r->E != '1') {
      verdict = "F4 ";
    } else if (r->link != l) {
      verdict = "F5 ";
    } else if (r->C != l->input) {
      verdict = "F6 ";
    } else {
      bool first = l->input != lastInput;
      lastInput = l->input;
      ChannelRecord *in = device.channels.record(asChannel(l->input));
      unsigned char slot = static_cast<unsigned char>(l->state);
      if (first && (in == nullptr || in->link != l))
        verdict = "F7 ";
      else if (r->T == 'P' && slot >= kLoopSlots)
        verdict = "F8 ";
      else if (r->T == 'P' && device.monitor.loops[slot].owner != n)
        verdict = "F9 ";
      else if (r->W == kNoChannel && l->output != kNoChannel)
        verdict = "F10 ";
      else if (r->W != kNoChannel && r->W != (r->D == 'H' ? l->output : l->output - kDrivesInverted))
        verdict = "F11 ";
    }
    codes.emplace_back(verdict);
  }
  return codes;
}

} // namespace qvl::dev
