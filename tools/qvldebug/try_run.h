// Instrument bring-up at a terminal: open the module's port as serqvl does, run its
// start-up message, then exchange one message, showing every byte with its time and
// what the reply parsed into.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tools/qvldebug/definition_check.h"

namespace qvl::tools {

struct TryOptions {
  int message = -1; // -1: Message1, or Message0 when that is the only one
  int repeat = 1;
  std::vector<std::pair<int, std::string>> values; // outputs to send (channel, text)
};

// Runs the exchanges, writing to out; the exit code: 0 every exchange succeeded, 1 not
// (including a port that another process holds).
int runTry(const DefinitionCheck &check, const TryOptions &options, std::FILE *out);

} // namespace qvl::tools
