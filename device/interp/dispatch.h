// The command table and dispatch by the first three letters of the command word.
#pragma once

#include <cstdint>

#include "device/interp/words.h"

namespace qvl::dev {

class Device;

// Every command: mode (kExecute or kHelp), argument count, words (word 0 is the command
// word). Appends its reply items and returns the outcome it recorded.
using CommandHandler = int16_t (*)(Device &device, int mode, int arguments, Words &words);

struct CommandEntry {
  const char *keyword; // three upper-case letters
  CommandHandler handler;
};

// Finds the handler of words[0] in the device's command table (or the unknown-command
// handler) and calls it.
int16_t dispatch(Device &device, int mode, Words &words);

} // namespace qvl::dev
