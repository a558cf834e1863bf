/*
 * Manages PID loops kept in the device's monitor state: a monitor channel first claims a slot,
 * which gets default tuning, then startLoop reads the input and output ranges and the output's
 * current value, and each stepLoop turns the input into a percent output, clamps it, converts it
 * to output units and writes it out. tuneLoop reads or sets a slot's gain, integral time or
 * derivative time, and only works on a slot the channel already owns. All state lives in the
 * LoopSlot, so steps before startLoop run on the slot's default scale and bias.
 */
#include "device/monitor/pid.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include "device/channels/channel_device.h"
#include "device/channels/module_type.h"
#include "device/channels/values.h"
#include "device/interp/outcome.h"
#include "device/monitor/monitor_link.h"

namespace qvl::dev {

namespace {

// Steps closer together than this change nothing, so dt in stepLoop is never below 0.1 s and the
// derivative never divides by zero.
constexpr uint32_t kShortestStepMs = 100;
constexpr float kOutputMax = 99.95f, kOutputMin = 0.05f;
// Only this many characters of the escape text are searched for the blank and the value after it.
constexpr size_t kEscapeValueText = 25;

struct Range {
  double lower;
  double upper;
};

double readOr(ChannelDevice &device, uint16_t channel, uint16_t readCode, double fallback) {
  float value = 0;
  if (readChannel(device, channel, readCode, &value, nullptr) != code::kOk)
    return fallback;
  return value;
}

// A range that is empty or not finite would make every error infinite and the loop
// useless for good, so it stands back for the default 0 to 100 as a failed read does.
Range usable(Range r) {
  // Ranges whose scale would overflow or vanish in float are rejected as well, not just an empty
  // span. For example, limits 5 and 5 give span 0 and fall back to 0 to 100.
  double span = r.upper - r.lower;
  if (!std::isfinite(span) || span == 0 || !std::isfinite(static_cast<float>(100.0 / span)) ||
      static_cast<float>(span * 0.01) == 0)
    return {0, 100};
  return r;
}

} // namespace

// Passing kNoChannel as the channel finds the lowest free slot, because free slots carry that
// owner.
int ownedLoop(const ChannelDevice &device, uint16_t channel) {
  for (int i = 0; i < kLoopSlots; ++i)
    if (monitorState(device).loops[static_cast<size_t>(i)].owner == channel)
      return i;
  return -1;
}

int claimLoop(ChannelDevice &device, uint16_t channel) {
  if (int owned = ownedLoop(device, channel); owned >= 0)
    return owned;
  int free = ownedLoop(device, kNoChannel);
  if (free < 0)
    return -1;
  LoopSlot &slot = monitorState(device).loops[static_cast<size_t>(free)];
  slot.owner = channel;
  slot.initialised = false;
  slot.gain = 0;
  slot.integralTime = 99999.9f;
  slot.derivativeTime = 0;
  // Until its loop starts, the channel reports the range of a loop without output, not
  // what an earlier owner left behind.
  slot.outputLow = 0;
  slot.outputStep = 1;
  slot.lastOutput = 50;
  return free;
}

void releaseLoops(ChannelDevice &device, uint16_t channel) {
  for (LoopSlot &slot : monitorState(device).loops)
    if (slot.owner == channel)
      slot.owner = kNoChannel;
}

void markLoopNotInitialised(ChannelDevice &device, uint16_t channel) {
  if (int owned = ownedLoop(device, channel); owned >= 0)
    monitorState(device).loops[static_cast<size_t>(owned)].initialised = false;
}

void startLoop(ChannelDevice &device, int index, uint16_t input, uint16_t output) {
  LoopSlot &slot = monitorState(device).loops[static_cast<size_t>(index)];
  Range in = usable({readOr(device, input, readcode::kLowerLimit, 0), readOr(device, input, readcode::kUpperLimit, 100)});
  Range out{0, 100};
  double current = 50;
  // Any output number above 9999 means there is no output: the loop works on 0 to 100 with the
  // bias taken from 50.
  if (output <= 9999) {
    out = usable({readOr(device, output, readcode::kLowerLimit, 0), readOr(device, output, readcode::kUpperLimit, 100)});
    current = readOr(device, output, readcode::kEvaluateOnly, 50);
  }
  // Example: input 0 to 200 gives inputScale 0.5. Output 4 to 20 with current value 12 gives
  // outputLow 4, outputStep 0.16 and bias (12-4)*100/16 = 50.
  slot.inputScale = static_cast<float>(100.0 / (in.upper - in.lower));
  slot.outputLow = static_cast<float>(out.lower);
  slot.outputStep = static_cast<float>((out.upper - out.lower) * 0.01);
  slot.bias = static_cast<float>((current - out.lower) * 100.0 / (out.upper - out.lower));
  slot.previousError = 0;
  slot.integral = 0;
  slot.lastTime = 0;
  slot.stepped = false;
  slot.lastOutput = static_cast<float>(current);
  slot.initialised = true;
}

double stepLoop(ChannelDevice &device, int index, float setPoint, float value, uint16_t output) {
  LoopSlot &slot = monitorState(device).loops[static_cast<size_t>(index)];
  uint32_t now = device.clock.nowMs();
  float error = (value - setPoint) * slot.inputScale;
  float out = slot.bias;
  // The first step after startLoop skips the time check and outputs the bias, which is the
  // output's current value, so taking over the output causes no jump.
  if (slot.stepped) {
    // Unsigned subtraction keeps elapsed correct across a wrap of the millisecond counter.
    uint32_t elapsed = now - slot.lastTime;
    if (elapsed < kShortestStepMs)
      return slot.lastOutput;
    float dt = static_cast<float>(elapsed) * 0.001f;
    float derivative = (error - slot.previousError) / dt;
    float integral = slot.integral + error * dt;
    // Example: bias 50, gain 2, error 5, new integral 10, integralTime 10 and derivativeTime 0
    // give 50 + 2*(5 + 1) = 62 percent.
    out = slot.bias + slot.gain * (error + integral / slot.integralTime + slot.derivativeTime * derivative);
    // Past either end the integral stops growing, so the loop comes back at once when
    // the error turns.
    if (out > kOutputMax)
      out = kOutputMax;
    else if (out < kOutputMin)
      out = kOutputMin;
    else
      slot.integral = integral;
  }
  // The percent output is converted to output units, so 62 percent of 4 to 20 gives 62*0.16 + 4 =
  // 13.92.
  float result = out * slot.outputStep + slot.outputLow;
  slot.previousError = error;
  slot.lastTime = now;
  slot.stepped = true;
  slot.lastOutput = result;
  if (output <= 9999) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(result));
    writeChannel(device, output, text);
  }
  return result;
}

double loopUpper(const ChannelDevice &device, int index) {
  const LoopSlot &slot = monitorState(device).loops[static_cast<size_t>(index)];
  // The upper end is the output at 100 percent. This matches startLoop's range only while usable()
  // kept the limits unchanged.
  return static_cast<double>(slot.outputStep * 100.0f + slot.outputLow);
}

double loopLower(const ChannelDevice &device, int index) {
  return static_cast<double>(monitorState(device).loops[static_cast<size_t>(index)].outputLow);
}

int16_t tuneLoop(ChannelDevice &device, uint16_t channel, const ControlRequest &request, std::string &reply) {
  // A null text matches no word, so the call returns kEscapeFunction.
  const char *text = request.text != nullptr ? request.text : "";
  int index = ownedLoop(device, channel);
  if (index < 0)
    return code::kEscapeFunction;
  LoopSlot &slot = monitorState(device).loops[static_cast<size_t>(index)];
  struct Tuning {
    const char *word;
    float LoopSlot::*field;
    double lowest;  // compared with the magnitude for the gain
    double highest;
    bool magnitude;
    const char *format;
  };
  static const Tuning kTunings[] = {
      {"Pro", &LoopSlot::gain, 0, static_cast<double>(9999.9f), true, "Prop gain constant %g"},
      {"Int", &LoopSlot::integralTime, static_cast<double>(0.1f), static_cast<double>(99999.9f), false,
       "Integ time %g seconds"},
      {"Der", &LoopSlot::derivativeTime, 0, static_cast<double>(9999.9f), false, "Deriv time %g seconds"},
  };
  for (const Tuning &t : kTunings) {
    if (strncasecmp(text, t.word, 3) != 0)
      continue;
    // With a count of zero the slot is left unchanged and only the current value is reported. If
    // no blank is found or the number does not parse, the value is 0, which "Int" rejects because
    // it is below 0.1.
    if (request.count >= 1) {
      std::string head = std::string(text).substr(0, kEscapeValueText);
      size_t blank = head.find(' ');
      double value = 0;
      if (blank != std::string::npos) {
        std::string number = head.substr(blank + 1);
        char *end = nullptr;
        value = std::strtod(number.c_str(), &end);
        if (end == number.c_str() || !std::isfinite(value))
          value = 0;
      }
      // Only the gain is tested by its magnitude, so a negative gain such as -3 is accepted and
      // reverses the loop's direction.
      double checked = t.magnitude ? std::fabs(value) : value;
      if (!(checked >= t.lowest && checked <= t.highest))
        return code::kTuningOutOfRange;
      slot.*t.field = static_cast<float>(value);
    }
    char buffer[64];
    // The reply shows the stored float, which may differ slightly from the text that was sent.
    std::snprintf(buffer, sizeof buffer, t.format, static_cast<double>(slot.*t.field));
    reply = buffer;
    return code::kOk;
  }
  return code::kEscapeFunction;
}

} // namespace qvl::dev
