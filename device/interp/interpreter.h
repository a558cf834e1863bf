// The interpreter: what it keeps of one device (options, outcome records, settings,
// the reply being assembled, the command table) and its entry points. This is all the
// interpreter sees of a device; the layers above bind their commands to what they see
// of it when the table is built (dispatch.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "device/interp/dispatch.h"
#include "device/interp/reply.h"
#include "device/interp/settings.h"

namespace qvl::dev {

// The longest part of a command line that is executed.
constexpr size_t kCommandMax = 150;

class Interpreter {
public:
  Interpreter() = default;
  Interpreter(const Interpreter &) = delete;
  Interpreter &operator=(const Interpreter &) = delete;
  virtual ~Interpreter() = default;

  Options options;
  Outcomes outcomes;
  Settings settings;
  Reply reply;
  // Every command the device knows, in search order.
  std::vector<CommandEntry> commands;

  // The number of channel names REPORT 1 gives; the layer that keeps the names says.
  virtual size_t nameCount() const { return 0; }
};

// Puts the interpreter state (options, outcome records, separators, reply) back to its
// initial values; the command table stays.
void startInterpreter(Interpreter &interp);

// Runs one command line: cut to 150 characters, reply set to one blank, split, and
// dispatched in execute mode. A line without words, or with more than 30, runs nothing
// and records nothing.
void executeLine(Interpreter &interp, std::string_view line);

// The reply to hand to the router for the line just executed. A reply the router cannot
// carry whole (over 350 characters, or cut at the 499 of the assembly) is never cut
// silently: it becomes "ERROR 30" and the device records outcome 30.
std::string routerReply(Interpreter &interp);

} // namespace qvl::dev
