/*
 * Implements the monitor module type. Each enabled monitor channel with an input has a MonitorLink
 * in one list ordered by input channel, then by monitor channel, and each input records its first
 * watcher, so reading a watched channel can evaluate all its watchers in one walk. Kinds H, L and
 * O trip and reset an alarm against the set point held in scale and the reset level held in
 * offset. Kind P runs a step of a loop it owns. An alarm drives an optional output through a hold
 * count shared by every monitor driving that output. The background scan visits one link per call
 * through a cursor that each list change moves. checkMonitorList tests each link against its
 * record.
 */
#include "device/monitor/monitor.h"

#include <cctype>
#include <cmath>
#include <new>
#include <strings.h>
#include <utility>

#include "device/channels/attributes.h"
#include "device/channels/channel_device.h"
#include "device/channels/values.h"
#include "device/interp/outcome.h"
#include "device/monitor/pid.h"

namespace qvl::dev {

int16_t monitorAlarmRead(ChannelDevice &device, uint16_t channel, uint16_t position, std::string &text);
void monitorSlotReplaced(ChannelDevice &device, int slot);

namespace {

constexpr uint16_t kChannels = 20;
constexpr uint16_t kPermitted = attr::D | attr::R | attr::T | attr::O | attr::S | attr::C | attr::W;
constexpr char kDescription[] = "XRW C DHL E01 MZ N O R00-19 S THLOP U W";
// An offset whose magnitude exceeds this counts as no reset level. A tripped H or L alarm then
// stays raised until the channel is written 0.
constexpr double kNoResetLevel = 9.999e9;
constexpr size_t kDefaultReplyRoom = 100;


// Reinterprets a signed stored channel as unsigned, so -1 becomes 65535. The int16_t channel
// fields are compared with kNoChannel through this cast and given it by the reverse cast.
uint16_t asChannel(int16_t c) { return static_cast<uint16_t>(c); }

// A channel that a monitor may watch or drive: it exists and is no monitor channel
// (whose link field holds its own link).
bool watchable(ChannelDevice &device, uint16_t channel) {
  const ChannelRecord *r = device.channels.record(channel);
  if (r == nullptr)
    return false;
  // The mode is upper-cased before comparing. Monitor and macro channels are refused, so a monitor
  // never watches or drives another monitor.
  char m = static_cast<char>(std::toupper(static_cast<unsigned char>(r->mode)));
  return m != kModeMonitor && m != kModeMacro;
}

// For example, an offset of 50 is a reset level, but 1e10 is not.
bool hasResetLevel(const ChannelRecord &r) { return std::fabs(static_cast<double>(r.offset)) <= kNoResetLevel; }

MonitorLink *linkOf(ChannelDevice &device, uint16_t channel) {
  for (MonitorLink *l = monitorState(device).head; l != nullptr; l = l->next)
    if (asChannel(l->channel) == channel)
      return l;
  return nullptr;
}

// Takes or gives back the link's hold on its output. With the write step the output is
// written "1" on every hold (direct sense) and "0" when the last hold goes.
int16_t drive(ChannelDevice &device, MonitorLink &link, bool on, bool write) {
  // A link without an output has nothing to hold, so both taking and giving back succeed at once.
  if (link.output == kNoChannel)
    return code::kOk;
  bool inverted = link.inverted;
  uint16_t channel = link.output;
  ChannelRecord *out = device.channels.record(channel);
  if (on) {
    if (out == nullptr)
      return code::kCannotWrite;
    if (out->reserved() || out->enabled == '0')
      return code::kUnwritable;
    // holding makes a link count at most once. A second trip while held leaves the count alone,
    // though the output is written again.
    if (!link.holding) {
      monitorState(device).setHolds(channel, static_cast<uint16_t>(monitorState(device).holds(channel) + 1));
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
  // For example, when two monitors hold one output, the first release leaves a count of 1 and
  // writes nothing; the second leaves 0 and writes the release level.
  uint16_t holds = monitorState(device).holds(channel);
  if (holds == 0)
    return code::kLinkInconsistent;
  monitorState(device).setHolds(channel, --holds);
  if (out->reserved() || out->enabled == '0')
    return code::kUnwritable;
  if (holds == 0 && write)
    writeChannel(device, channel, inverted ? "1" : "0");
  return code::kOk;
}

// Takes channel n's link out of the list, giving back its hold. r is the record being
// configured (the table's or DEFINE's working copy).
void removeLink(ChannelDevice &device, uint16_t n, ChannelRecord &r) {
  // Walks a pointer to the next field, so the head and inner links are unlinked the same way.
  MonitorLink **at = &monitorState(device).head;
  while (*at != nullptr && asChannel((*at)->channel) != n)
    at = &(*at)->next;
  MonitorLink *link = *at;
  if (link == nullptr)
    return;
  // An input that is gone has no first watcher to move on; the link goes all the same,
  // or the channel could never be configured again.
  uint16_t input = asChannel(link->input);
  // When the removed link was its input's first watcher, the next link takes over only if it
  // watches the same input. The list order keeps all watchers of one input together.
  if (device.channels.record(input) != nullptr && monitorState(device).firstWatcher(input) == link)
    monitorState(device).setFirstWatcher(input, link->next != nullptr && link->next->input == link->input ? link->next : nullptr);
  *at = link->next;
  // The record being configured, and the table's record if that is a different one, both lose
  // their pointer before the link is deleted.
  r.typeState = nullptr;
  if (link->holding)
    drive(device, *link, false, true);
  if (ChannelRecord *own = link->record; own != &r && own != nullptr)
    own->typeState = nullptr;
  delete link;
  // The cursor may have pointed at the deleted link, so it restarts at the head.
  monitorState(device).cursor = monitorState(device).head;
}

int16_t insertLink(ChannelDevice &device, uint16_t n, ChannelRecord &r) {
  MonitorLink *previous = nullptr;
  MonitorLink **at = &monitorState(device).head;
  // Skips every link with a smaller input, and among links with the same input every smaller
  // monitor channel. With links (5,10), (5,14), (7,3), a new input 5 on channel 12 goes between
  // the first two.
  while (*at != nullptr &&
         ((*at)->input < r.inputChannel || ((*at)->input == r.inputChannel && (*at)->channel < static_cast<int16_t>(n)))) {
    previous = *at;
    at = &(*at)->next;
  }
  auto *made = new (std::nothrow) MonitorLink;
  if (made == nullptr)
    return code::kOutOfMemory;
  // The link points at the table's record, not at r, which may be a working copy.
  made->record = device.channels.record(n);
  made->channel = static_cast<int16_t>(n);
  made->input = r.inputChannel;
  made->output = r.output;
  made->inverted = r.output != kNoChannel && r.sense == 'L';
  made->countdown = 0;
  if (r.kind == 'P') {
    int slot = ownedLoop(device, n);
    // A loop is started only when its slot is not yet initialised, so an initialised loop keeps
    // its state across relinks.
    if (!monitorState(device).loops[static_cast<size_t>(slot)].initialised)
      startLoop(device, slot, asChannel(r.inputChannel), r.output);
    made->loopSlot = static_cast<uint8_t>(slot);
  } else {
    made->alarm = r.kind == 'O' ? AlarmState::kOff : AlarmState::kClear;
  }
  made->next = *at;
  *at = made;
  r.typeState = made;
  monitorState(device).cursor = made;
  // The new link becomes its input's first watcher when no link before it watches that input.
  if (previous == nullptr || previous->input != r.inputChannel)
    monitorState(device).setFirstWatcher(asChannel(r.inputChannel), made);
  return code::kOk;
}

// Each attribute either takes its default when its mask bit is set or is checked, with letters
// upper-cased first. The first failure returns before any link is touched. With every bit set the
// record becomes a disabled monitor of kind H, sense H, rate 4, with no input and no output.
int16_t configureSteps(ChannelDevice &device, uint16_t n, ChannelRecord &r, uint16_t mask) {
  auto upper = [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); };
  if (mask & attr::M)
    r.mode = kModeMonitor;
  else if ((r.mode = upper(r.mode)) != kModeMonitor)
    return code::kBadM;
  if (mask & attr::T)
    r.kind = 'H';
  else if (r.kind = upper(r.kind); r.kind != 'H' && r.kind != 'L' && r.kind != 'O' && r.kind != 'P')
    return code::kBadT;
  if (mask & attr::D)
    r.sense = 'H';
  else if (r.sense = upper(r.sense); r.sense != 'H' && r.sense != 'L')
    return code::kBadD;
  if (mask & attr::R)
    r.rate = 4;
  else if (r.rate > 19)
    return code::kBadR;
  if (mask & attr::O)
    r.offset = 0;
  if (mask & attr::S)
    r.scale = 0;
  if (mask & attr::C)
    r.inputChannel = static_cast<int16_t>(kNoChannel);
  else if (asChannel(r.inputChannel) != kNoChannel && !watchable(device, asChannel(r.inputChannel)))
    return code::kReferenceNotNumber;
  if (mask & attr::W)
    r.output = kNoChannel;
  else if (r.output != kNoChannel && !watchable(device, r.output))
    return code::kBadW;
  if (mask & attr::U)
    r.units = r.kind == 'P' ? "calculated" : "state";
  if (mask & attr::E)
    r.enabled = '0';
  else if (r.enabled != '0' && r.enabled != '1')
    return code::kBadE;
  // Loop ownership follows the kind: a P channel claims a loop, and a failed claim counts as out
  // of memory. Any other kind releases a loop it owned.
  if (r.kind == 'P') {
    if (claimLoop(device, n) < 0)
      return code::kOutOfMemory;
  } else {
    releaseLoops(device, n);
  }
  // The old link always goes, alarm cleared and hold given back. A new link is made only for an
  // enabled channel with an input.
  removeLink(device, n, r);
  if (r.enabled == '0' || asChannel(r.inputChannel) == kNoChannel) {
    // A disabled or unconnected P channel has its loop marked not initialised, so a later enable
    // starts the loop afresh.
    if (r.kind == 'P')
      markLoopNotInitialised(device, n);
    return code::kOk;
  }
  return insertLink(device, n, r);
}

int16_t configure(ChannelDevice &device, const ModuleType &, uint16_t n, ChannelRecord &r, uint16_t mask) {
  // own tells whether r is the table's record itself or a separate copy being configured.
  bool own = device.channels.record(n) == &r;
  // The table's record may carry a link that DEFINE's working copy has already replaced.
  if (own)
    r.typeState = linkOf(device, n);
  int16_t rc = configureSteps(device, n, r, mask);
  if (rc != code::kOk && own) {
    // A link must agree with the record it belongs to; when the record cannot be
    // brought back to its link, the link goes.
    MonitorLink *l = linkOf(device, n);
    // A failed step may have left the record disabled, on another input or out of monitor mode.
    // Its old link then no longer matches the record and is removed.
    if (l != nullptr && (r.enabled != '1' || r.inputChannel != l->input || r.mode != kModeMonitor))
      removeLink(device, n, r);
    r.typeState = linkOf(device, n);
  }
  return rc;
}

int16_t create(ChannelDevice &device, const ModuleType &type, uint16_t n, ChannelRecord *r) {
  if (r == nullptr)
    return code::kOk;
  // Without a record nothing is set up. Otherwise the channel starts free with the monitor's
  // permitted attributes and is configured to all defaults, whose outcome is ignored.
  r->reservation = kFree;
  r->permitted = kPermitted;
  configure(device, type, n, *r, attr::kAll);
  return code::kOk;
}

int16_t describe(ChannelDevice &, const ModuleType &, uint16_t, std::string &text) {
  text += kDescription;
  return code::kOk;
}

// Judges the value; for kind P runs a control step. Returns the controller output of
// kind P (0 for the others).
double evaluate(ChannelDevice &device, MonitorLink &l, float v) {
  ChannelRecord &r = *l.record;
  const float setPoint = r.scale, resetLevel = r.offset;
  switch (r.kind) {
  case 'P': return stepLoop(device, l.loopSlot, setPoint, v, r.output);
  case 'H':
  case 'L':
  case 'O': {
    // H and O trip when the value rises to the set point and reset below the reset level; L does
    // the reverse. With H, set point 80 and reset 70: 85 trips, 75 keeps it raised and 65 clears
    // it. O always resets, but H and L only when they have a reset level.
    bool high = r.kind != 'L';
    if (!l.raised) {
      if (high ? v >= setPoint : v <= setPoint) {
        l.raised = true;
        l.alarm = r.kind == 'H' ? AlarmState::kHighTripped : r.kind == 'L' ? AlarmState::kLowTripped : AlarmState::kOn;
        drive(device, l, true, true);
      }
    } else if ((high ? v < resetLevel : v > resetLevel) && (r.kind == 'O' || hasResetLevel(r))) {
      l.raised = false;
      l.alarm = r.kind == 'O' ? AlarmState::kOff : AlarmState::kClear;
      drive(device, l, false, true);
    }
    return 0;
  }
  default: return 0;
  }
}

int16_t readMonitor(ChannelDevice &device, const ModuleType &, uint16_t n, ChannelRecord &r, ReadValue &result,
                    uint16_t code) {
  // Limit reads need no input. A P channel answers its loop's limits, or 100 and 0 without an
  // owned loop; an alarm kind answers "1" and "0".
  if (code == readcode::kUpperLimit || code == readcode::kLowerLimit) {
    bool upper = code == readcode::kUpperLimit;
    if (r.kind == 'P') {
      int slot = ownedLoop(device, n);
      double value = slot < 0 ? (upper ? 100 : 0) : upper ? loopUpper(device, slot) : loopLower(device, slot);
      result.setNumber(value);
    } else {
      result.text = upper ? "1" : "0";
    }
    return code::kOk;
  }
  float value = 0;
  // The input's value is read without text, and a failed input read fails this read.
  if (readChannel(device, asChannel(r.inputChannel), readcode::kEvaluateOnly, &value, nullptr) != code::kOk)
    return code::kInputUnreadable;
  MonitorLink *l = ownLink(r);
  double output = 0;
  // With a link the value is judged now. A P channel without a link reports its loop's last output
  // instead.
  if (l != nullptr)
    output = evaluate(device, *l, value);
  else if (int slot = ownedLoop(device, n); slot >= 0)
    output = monitorState(device).loops[static_cast<size_t>(slot)].lastOutput;
  // An evaluate-only read, as the scan makes, stops after judging.
  if (code == readcode::kEvaluateOnly)
    return code::kOk;
  if (r.kind == 'P') {
    result.setNumber(output);
  } else {
    // kClear, kOff and a missing link all read "0".
    bool on = l != nullptr && (l->alarm == AlarmState::kHighTripped || l->alarm == AlarmState::kLowTripped ||
                               l->alarm == AlarmState::kOn);
    result.text = on ? "1" : "0";
  }
  return code::kOk;
}

int16_t writeMonitor(ChannelDevice &device, const ModuleType &, uint16_t, ChannelRecord &r, const std::string &value) {
  if (r.kind == 'O' || r.kind == 'P')
    return code::kCannotWrite;
  char c = value.empty() ? '\0' : value[0];
  if (c != '0' && c != '1')
    return code::kNoValue;
  // A channel without a link (no input) has no state to latch or clear.
  MonitorLink *l = ownLink(r);
  if (l == nullptr)
    return code::kOk;
  // Writing 1 latches the tripped state without raising or driving the output. A read then reports
  // 1 until a write of 0 or a later reset.
  if (c == '1') {
    l->alarm = r.kind == 'H' ? AlarmState::kHighTripped : AlarmState::kLowTripped;
    return code::kOk;
  }
  l->alarm = AlarmState::kClear;
  // Only a channel without a reset level is let down here. Its hold is given back without writing
  // the output, since drive is called with write off.
  if (!hasResetLevel(r) && l->raised) {
    l->raised = false;
    drive(device, *l, false, false);
  }
  return code::kOk;
}

// Appends per-link verdicts after "Check:" while room is left. Each code other than the last
// reserves 16 characters for the summary and "End"; the last reserves 3. With three links where
// only the first fits, the reply is "Check:P +2 F End" if either of the other two failed, or "+2
// P" if both passed.
std::string checkReply(ChannelDevice &device, size_t room) {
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

int16_t escape(ChannelDevice &device, uint16_t n, const ChannelRecord &r, ControlRequest &request) {
  std::string local;
  // Without a reply buffer in the request, the answer goes into a local string and is dropped.
  std::string &reply = request.reply != nullptr ? *request.reply : local;
  const char *text = request.text != nullptr ? request.text : "";
  if (strncasecmp(text, "Menu", 4) == 0) {
    reply = r.kind == 'P' ? "Prop Integ Deriv Check" : "Check";
    return code::kOk;
  }
  if (strncasecmp(text, "Che", 3) == 0) {
    // One character of the given size is held back; without a size the room is 99.
    size_t room = request.size > 0 ? static_cast<size_t>(request.size) - 1 : kDefaultReplyRoom - 1;
    reply = checkReply(device, room);
    return code::kOk;
  }
  if (strncasecmp(text, "Pro", 3) == 0 || strncasecmp(text, "Int", 3) == 0 || strncasecmp(text, "Der", 3) == 0)
    return tuneLoop(device, n, request, reply);
  return code::kEscapeFunction;
}

int16_t control(ChannelDevice &device, const ModuleType &type, uint16_t n, ChannelRecord *r, ControlRequest &request) {
  if (r == nullptr)
    return code::kNotSupported;
  switch (request.code) {
  // A reset reconfigures the channel to all defaults, which removes its link.
  case request::kReset: configure(device, type, n, *r, attr::kAll); return code::kOk;
  case request::kEscape: return escape(device, n, *r, request);
  case request::kEvaluate:
    // Evaluation needs both a link and a value; the outcome is 0 either way.
    if (ownLink(*r) != nullptr && request.value != nullptr)
      evaluate(device, *ownLink(*r), *request.value);
    return code::kOk;
  default: return code::kNotSupported;
  }
}

const ModuleType *monitorTypeOf(ChannelDevice &device, uint16_t channel) {
  const ModuleType &type = device.channels.typeOf(channel);
  return type.code == kMonitorTypeCode ? &type : nullptr;
}

} // namespace

// The alarm read of AREAD: the value, then a mark for each alarm that the value leaves
// tripped, from the channel's first watcher on.
int16_t monitorAlarmRead(ChannelDevice &device, uint16_t channel, uint16_t position, std::string &text) {
  float value = 0;
  int16_t rc = readChannel(device, channel, position, &value, &text);
  // A value that is not a number is reported as read, with no watcher evaluated.
  if (rc == code::kNotANumber)
    return code::kOk;
  if (rc != code::kOk)
    return rc;
  // Walks from the first watcher while links still watch this channel. This relies on the list
  // keeping one input's watchers together.
  for (MonitorLink *l = monitorState(device).firstWatcher(channel); l != nullptr && asChannel(l->input) == channel; l = l->next) {
    uint16_t monitor = asChannel(l->channel);
    const ModuleType &type = device.channels.typeOf(monitor);
    if (type.ops.control == nullptr)
      continue;
    ControlRequest evaluateRequest;
    evaluateRequest.code = request::kEvaluate;
    evaluateRequest.value = &value;
    // Each watcher is evaluated through its own type's control with the value just read, so its
    // alarm state is current before it is marked.
    type.ops.control(device, type, monitor, l->record, evaluateRequest);
    if (l->alarm == AlarmState::kHighTripped || l->alarm == AlarmState::kLowTripped) {
      // A high trip adds '/' and a low trip adds '\' to the text, then the monitor's name, or its
      // full channel number when it has no name.
      text += l->alarm == AlarmState::kHighTripped ? '/' : '\\';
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
void monitorSlotReplaced(ChannelDevice &device, int slot) {
  monitorState(device).forgetSlot(slot);
  // Channels are numbered slot times 100 plus index, so channel 305 lies in slot 3.
  auto inSlot = [slot](uint16_t c) { return c != kNoChannel && c / 100 == slot; };
  for (int s = 0; s < kModuleSlots; ++s) {
    const ModuleType &type = device.channels.typeOfSlot(s);
    if (type.code != kMonitorTypeCode || type.ops.configure == nullptr)
      continue;
    std::vector<ChannelRecord> &records = device.channels.slots[static_cast<size_t>(s)].records;
    for (size_t i = 0; i < records.size(); ++i) {
      ChannelRecord &r = records[i];
      uint16_t n = static_cast<uint16_t>(s * 100 + static_cast<int>(i));
      bool input = inSlot(asChannel(r.inputChannel)), output = inSlot(r.output);
      if (!input && !output)
        continue;
      // An input or output that can no longer be watched becomes none, so the relink below may
      // leave the monitor unlinked.
      if (input && !watchable(device, asChannel(r.inputChannel)))
        r.inputChannel = static_cast<int16_t>(kNoChannel);
      if (output && !watchable(device, r.output))
        r.output = kNoChannel;
      if (r.kind == 'P')
        markLoopNotInitialised(device, n);
      // Links to the old records are stale: the new records hold no watcher or hold.
      if (MonitorLink *l = linkOf(device, n); l != nullptr && output)
        l->holding = false;
      // Mask 0 keeps every field; the call only checks the record and relinks it.
      type.ops.configure(device, type, n, r, 0);
    }
  }
}

MonitorState &monitorState(ChannelDevice &device) {
  // The mutable overload creates the state on first use. The const overload never creates it and
  // answers an empty static state instead.
  std::unique_ptr<TypeState> &state = device.typeStates[kMonitorTypeCode];
  if (state == nullptr)
    state = std::make_unique<MonitorState>();
  return static_cast<MonitorState &>(*state);
}

const MonitorState &monitorState(const ChannelDevice &device) {
  static const MonitorState kNone;
  auto it = device.typeStates.find(kMonitorTypeCode);
  return it == device.typeStates.end() ? kNone : static_cast<const MonitorState &>(*it->second);
}

ModuleType monitorType() {
  ModuleType t;
  t.name = "Monitor";
  t.channels = kChannels;
  t.code = kMonitorTypeCode;
  t.ops.create = create;
  t.ops.describe = describe;
  t.ops.configure = configure;
  t.ops.read = readMonitor;
  t.ops.write = writeMonitor;
  t.ops.control = control;
  t.ops.watches = [](const ChannelDevice &device, uint16_t channel) {
    return monitorState(device).firstWatcher(channel) != nullptr;
  };
  t.ops.watchedRead = monitorAlarmRead;
  t.ops.slotReplaced = monitorSlotReplaced;
  t.channelReferences = attr::W;
  return t;
}

void monitorScanStep(ChannelDevice &device) {
  // The const overload is checked first, so a device without monitors never creates monitor state
  // here.
  if (monitorState(std::as_const(device)).head == nullptr)
    return;
  MonitorState &state = monitorState(device);
  MonitorLink *l = state.cursor != nullptr ? state.cursor : state.head;
  if (l == nullptr)
    return;
  int16_t visited = l->channel;
  // A link reads its channel only on every rate+1-th visit. For example, rate 4 reads on one visit
  // and skips the next four.
  if (l->countdown > 0) {
    --l->countdown;
  } else {
    l->countdown = static_cast<int8_t>(l->record->rate);
    // The channel read path refuses a reserved or disabled monitor channel.
    readChannel(device, asChannel(visited), readcode::kEvaluateOnly, nullptr, nullptr);
  }
  // The evaluation drives outputs through other module types; the cursor is taken up
  // again from the list as it now stands.
  l = linkOf(device, asChannel(visited));
  // When the visited link has gone, or was the last one, the scan wraps to the head.
  state.cursor = l != nullptr && l->next != nullptr ? l->next : state.head;
}

bool tripped(const MonitorLink &link) {
  // P channels never count as tripped, whatever their alarm field holds.
  return link.record != nullptr && link.record->kind != 'P' &&
         (link.alarm == AlarmState::kHighTripped || link.alarm == AlarmState::kLowTripped);
}

uint16_t monitorOutput(const ChannelDevice &device, int16_t monitorChannel) {
  const ChannelRecord *r = const_cast<ChannelDevice &>(device).channels.record(asChannel(monitorChannel));
  return r == nullptr ? kNoChannel : r->output;
}

std::vector<std::string> checkMonitorList(ChannelDevice &device) {
  std::vector<std::string> codes;
  int lastInput = -1; // no input met yet (inputs are 0 to 9999)
  for (MonitorLink *l = monitorState(device).head; l != nullptr; l = l->next) {
    uint16_t n = asChannel(l->channel);
    ChannelRecord *r = device.channels.record(n);
    const char *verdict = "P ";
    // Verdicts are tested in order and only the first failing one is reported. For example, a link
    // whose channel is no longer of the monitor type gives F1, and one pointing at a replaced
    // record gives F2.
    if (r == nullptr || monitorTypeOf(device, n) == nullptr) {
      verdict = "F1 ";
    } else if (l->record != r) {
      verdict = "F2 ";
    } else if (r->mode != kModeMonitor) {
      verdict = "F3 ";
    } else if (r->enabled != '1') {
      verdict = "F4 ";
    } else if (ownLink(*r) != l) {
      verdict = "F5 ";
    } else if (r->inputChannel != l->input) {
      verdict = "F6 ";
    } else {
      // The first-watcher test applies only to the first link of each input, because that is the
      // link the input's entry must name.
      bool first = l->input != lastInput;
      lastInput = l->input;
      uint16_t input = asChannel(l->input);
      uint8_t slot = l->loopSlot;
      if (first && (device.channels.record(input) == nullptr || monitorState(device).firstWatcher(input) != l))
        verdict = "F7 ";
      else if (r->kind == 'P' && slot >= kLoopSlots)
        verdict = "F8 ";
      else if (r->kind == 'P' && monitorState(device).loops[slot].owner != n)
        verdict = "F9 ";
      else if (r->output == kNoChannel && l->output != kNoChannel)
        verdict = "F10 ";
      else if (r->output != kNoChannel && (r->output != l->output || (r->sense != 'H') != l->inverted))
        verdict = "F11 ";
    }
    codes.emplace_back(verdict);
  }
  return codes;
}

} // namespace qvl::dev
