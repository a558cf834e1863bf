// The interpreter's entry points: start (every value back to its initial state), run
// one command line, and the reply the router gets.
#pragma once

#include <string>
#include <string_view>

namespace qvl::dev {

class Device;

// The longest part of a command line that is executed.
constexpr size_t kCommandMax = 150;

// Puts the interpreter state (options, outcome records, separators, names, modules)
// back to its initial values.
void startInterpreter(Device &device);

// Runs one command line: cut to 150 characters, reply set to one blank, split, and
// dispatched in execute mode. A line without words, or with more than 30, runs nothing
// and records nothing.
void executeLine(Device &device, std::string_view line);

// The reply to hand to the router for the line just executed. A reply the router cannot
// carry whole (over 350 characters, or cut at the 499 of the assembly) is never cut
// silently: it becomes "ERROR 30" and the device records outcome 30.
std::string routerReply(Device &device);

} // namespace qvl::dev
