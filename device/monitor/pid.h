// PID loops of monitor channels of kind P: the 16 device-wide loop slots, the start of a
// loop from the ranges of its input and output, the control step, and the tuning escapes.
#pragma once

#include <cstdint>
#include <string>

namespace qvl::dev {

class ChannelDevice;
struct ChannelRecord;
struct ControlRequest;

// The slot the channel owns, or -1.
int ownedLoop(const ChannelDevice &device, uint16_t channel);
// Keeps the slot the channel owns or takes the lowest free one with default tuning;
// the slot index, or -1 when all are taken.
int claimLoop(ChannelDevice &device, uint16_t channel);
// Frees every slot the channel owns; its tuning is lost.
void releaseLoops(ChannelDevice &device, uint16_t channel);
// The loop starts again (ranges re-read, output taken over) when next linked.
void markLoopNotInitialised(ChannelDevice &device, uint16_t channel);
// Starts the loop of the slot: learns the ranges of input and output (output none:
// any number above 9999) and takes the output's current value as the bias.
void startLoop(ChannelDevice &device, int slot, uint16_t input, uint16_t output);
// One control step with the value of the input. Writes the output channel (unless it
// is none) in "%g" form, ignoring a failure. Within 0.1 s of the last step nothing
// changes and nothing is written. Returns the controller output of the last step.
double stepLoop(ChannelDevice &device, int slot, float setPoint, float value, uint16_t output);
// The range a P channel reports, in the output channel's units.
double loopUpper(const ChannelDevice &device, int slot);
double loopLower(const ChannelDevice &device, int slot);
// The escapes "Pro", "Int" and "Der" (function word compared on three letters): 423
// without a slot or for another word, 425 for a value out of range; reply set.
int16_t tuneLoop(ChannelDevice &device, uint16_t channel, const ControlRequest &request, std::string &reply);

} // namespace qvl::dev
