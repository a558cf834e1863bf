// The command table and dispatch by the first three letters of the command word.
#pragma once

#include <cstdint>

#include "device/interp/words.h"

namespace qvl::dev {

class Interpreter;

// Every command: mode (kExecute or kHelp), argument count, words (word 0 is the command
// word). Appends its reply items and returns the outcome it recorded. layer is what the
// command acts on, as its layer sees the device; bound with the handler (bindCommand).
using CommandHandler = int16_t (*)(void *layer, int mode, int arguments, Words &words);

struct CommandEntry {
  const char *keyword; // three upper-case letters
  CommandHandler handler;
  void *layer;
};

// The entry of a command that takes its layer's view of the device:
// int16_t Handler(Layer &, int mode, int arguments, Words &), called on layer.
template <auto Handler, class Layer> CommandEntry bindCommand(const char *keyword, Layer &layer) {
  CommandHandler call = [](void *bound, int mode, int arguments, Words &words) -> int16_t {
    return Handler(*static_cast<Layer *>(bound), mode, arguments, words);
  };
  return {keyword, call, &layer};
}

// Finds the handler of words[0] in the command table (or the unknown-command handler)
// and calls it.
int16_t dispatch(Interpreter &interp, int mode, Words &words);

} // namespace qvl::dev
