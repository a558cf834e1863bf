// The command table and dispatch by the first three letters of the command word.
#pragma once

#include <cstdint>
#include <span>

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

// The table in its search order (also the order of HELP's list).
std::span<const CommandEntry> commandTable();

// Finds the handler of words[0] (or the unknown-command handler) and calls it.
int16_t dispatch(Device &device, int mode, Words &words);

} // namespace qvl::dev
