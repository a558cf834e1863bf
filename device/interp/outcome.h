// Outcome codes of the interpreter and its commands, and the internal codes that pass
// between parts of the device: the registry's (python/qvl/codes.tsv, family outcome),
// named code::kUnrecognised, code::kReadUnknownName and so on.
#pragma once

#include <cstdint>

#include "platform/codes.h"

namespace qvl::dev {

namespace code {
using namespace ::qvl::codes::outcome;
} // namespace code

// Handler modes.
constexpr int kExecute = 1;
constexpr int kHelp = 2;

} // namespace qvl::dev
