// Setup files: lines ended by CR LF. "F 01 QVSLIB 6.00" heads the file, "D <text>"
// holds the description, and each channel line is its kind letter, a blank, and the
// device's SHOW reply for the channel (a monitor channel's four channel digits written
// "xxxx"; a channel kept but not defined: "U <ref> N= E=0 U=").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvl/qvslib.h"

namespace qvl::setup {

constexpr const char *kVersion = "6.00";

// The lines of a file's text: each line is the text up to a carriage return, and the
// byte after it is skipped; text after the last carriage return is not a line.
std::vector<std::string> splitLines(std::string_view text);

bool isChannelKind(char kind);

// Channel reference text: device (one digit below 10, else two) and four digits.
std::string reference(int device, int channel);

// The longest channel line: "DEF" and the line's text after its kind letter must fit
// the 150 characters a device executes.
constexpr size_t kChannelLineMax = 146;

// A device runs a command line of at most 30 words (split at blanks and commas) and
// drops a longer one unrun, so a definition must keep to 30 words with its "DEF".
constexpr size_t kCommandWordsMax = 30;

// The words of a command line as a device splits it: pieces between blanks and commas.
size_t commandWords(std::string_view line);

// Parses a channel line into an entry: the reference at the third character (only the
// device when its fifth character is 'x'), the name after " N=", the units after
// " U=", enabled when " E=1". nullopt for a line that is not a whole channel line: no
// reference, a missing " N=", " E=" or " U=", a monitor channel of a device outside
// 0 to 31, more than kChannelLineMax characters, or a definition of more than
// kCommandWordsMax words.
std::optional<SetupChannel> parseChannelLine(std::string_view line);

// The file's header and description lines.
std::string headerLine();
std::string descriptionLine(std::string_view description);
// "U <ref> N= E=0 U=" for a channel that is kept but not defined.
std::string placeholderLine(const SetupChannel &entry);

// The setup's name from a file spec: the base name without directory and extension,
// cut to 12 characters.
std::string setupName(std::string_view fileSpec);

} // namespace qvl::setup
