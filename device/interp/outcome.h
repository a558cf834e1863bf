// Outcome codes of the interpreter and its commands, and the internal codes that pass
// between parts of the device. Each command's own codes are listed beside it.
#pragma once

#include <cstdint>

namespace qvl::dev {

namespace code {
constexpr int16_t kOk = 0;
constexpr int16_t kReplyTooLong = 30;      // the reply is longer than the router takes
constexpr int16_t kUnrecognised = 100;
constexpr int16_t kOutOfMemory = 103;
constexpr int16_t kEndOutsideMacro = 371;
constexpr int16_t kNoWord = 9902;
constexpr int16_t kTooManyWords = 9903;
constexpr int16_t kOneChannel = 9904;
constexpr int16_t kRange = 9905;
constexpr int16_t kInvalidChannel = 9906;
constexpr int16_t kUnknownName = 9907;
constexpr int16_t kEmptyRange = 9908;
constexpr int16_t kNotSupported = 9909;
constexpr int16_t kNotANumber = 9910;
} // namespace code

// Handler modes.
constexpr int kExecute = 1;
constexpr int kHelp = 2;

} // namespace qvl::dev
