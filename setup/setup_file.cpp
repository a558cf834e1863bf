/*
 * Reads and writes the lines of a setup file. splitLines cuts the file's text into lines, and
 * parseChannelLine turns one channel line into a fixed-size SetupChannel entry, refusing any line
 * a device could not run whole. headerLine, descriptionLine and placeholderLine build the lines
 * written back. field and copyText fill the entry's fixed text arrays from the line. The
 * static_asserts at the end fix the byte layout of the shared records, so a field change that
 * moves them stops the build.
 */
#include "setup/setup_file.h"

#include <cctype>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "setup/shared_table.h"

namespace qvl::setup {

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Example: "F 01\r\nD x\r\n" gives "F 01" (CR at 4, next start 6) and "D x" (CR at 9, start 11
  // reaches the end and ends the loop).
  for (size_t cr = text.find('\r'); cr != std::string_view::npos; cr = text.find('\r', start)) {
    lines.emplace_back(text.substr(start, cr - start));
    start = cr + 2; // the line feed after the carriage return
    if (start >= text.size())
      break;
  }
  return lines;
}

// strchr also finds the string's terminating zero, so '\0' would pass as a kind without the second
// test.
bool isChannelKind(char kind) { return std::strchr("ABIMNORTUV", kind) != nullptr && kind != '\0'; }

// Device 3, channel 500 gives "30500"; device 12, channel 7 gives "120007".
std::string reference(int device, int channel) {
  char text[16];
  std::snprintf(text, sizeof text, "%d%04d", device, channel);
  return text;
}

namespace {

// The text after the first occurrence of key, up to a blank, CR or LF, at most 12.
std::string field(std::string_view line, std::string_view key) {
  size_t at = line.find(key);
  if (at == std::string_view::npos)
    return {};
  std::string_view rest = line.substr(at + key.size());
  size_t end = rest.find_first_of(" \r\n");
  std::string value(rest.substr(0, end));
  if (value.size() > kNameMax)
    value.resize(kNameMax);
  return value;
}

void copyText(char *to, size_t room, const std::string &text) {
  std::memset(to, 0, room);
  // Copying at most room - 1 bytes leaves a zero byte at the end; longer text is cut.
  std::memcpy(to, text.data(), std::min(text.size(), room - 1));
}

} // namespace

// Counts runs of characters other than blanks and commas: " 30500 N=Hot E=1 U=degC" has 4, so with
// "DEF" that definition is 5 words.
size_t commandWords(std::string_view line) {
  size_t words = 0;
  for (size_t at = line.find_first_not_of(" ,"); at != std::string_view::npos;
       at = line.find_first_not_of(" ,", line.find_first_of(" ,", at)))
    ++words;
  return words;
}

std::optional<SetupChannel> parseChannelLine(std::string_view line) {
  if (line.size() < 3 || line.size() > kChannelLineMax || !isChannelKind(line[0]) || line[1] != ' ')
    return std::nullopt;
  // What the device runs is "DEF" and the line after its kind letter.
  if (1 + commandWords(line.substr(1)) > kCommandWordsMax)
    return std::nullopt;
  if (line.find(" N=") == std::string_view::npos || line.find(" E=") == std::string_view::npos ||
      line.find(" U=") == std::string_view::npos)
    return std::nullopt;
  std::string_view ref = line.substr(2);
  size_t digits = 0;
  while (digits < ref.size() && std::isdigit(static_cast<unsigned char>(ref[digits])))
    ++digits;
  SetupChannel entry{};
  entry.kind = line[0];
  // Traced: for "M 3xxxx N= E=0 U=", ref[2] is 'x' and digits is 1, so device is 3 and channel is
  // -1.
  if (ref.size() > 2 && (ref[2] == 'x' || ref[2] == 'X')) {
    // A monitor channel: only the device is known ("3xxxx" or "12xxxx").
    if (digits < 1 || digits > 2)
      return std::nullopt;
    entry.device = static_cast<int16_t>(std::strtol(std::string(ref.substr(0, digits)).c_str(), nullptr, 10));
    entry.channel = -1;
    if (entry.device > kMonitorDevices - 1)
      return std::nullopt;
  } else {
    // Traced: for "T 30500 N=Hot E=1 U=degC", digits is 5, so 30500 splits into device 3, channel
    // 500; "123456" gives device 12, channel 3456.
    if (digits < 5 || digits > 6)
      return std::nullopt;
    long value = std::strtol(std::string(ref.substr(0, digits)).c_str(), nullptr, 10);
    entry.device = static_cast<int16_t>(value / 10000);
    entry.channel = static_cast<int16_t>(value % 10000);
  }
  std::string name = field(line, " N=");
  // An empty or missing name falls back to the start of the reference. The placeholder "U 30500 N=
  // E=0 U=" parses back with name "30500", empty units and enabled 0.
  if (name.empty())
    name = std::string(ref.substr(0, std::min<size_t>(digits == 6 ? 6 : 5, ref.size())));
  copyText(entry.name, sizeof entry.name, name);
  copyText(entry.units, sizeof entry.units, field(line, " U="));
  size_t e = line.find(" E=");
  // Only the character right after " E=" counts; anything but '1', or the line's end, leaves the
  // channel disabled.
  entry.enabled = e != std::string_view::npos && e + 3 < line.size() && line[e + 3] == '1' ? 1 : 0;
  return entry;
}

std::string headerLine() { return std::string("F 01 QVSLIB ") + kVersion; }

std::string descriptionLine(std::string_view description) { return "D " + std::string(description); }

std::string placeholderLine(const SetupChannel &entry) {
  return "U " + reference(entry.device, entry.channel) + " N= E=0 U=";
}

std::string setupName(std::string_view fileSpec) {
  // "/data/Boiler.cfg" gives "Boiler"; a dot at the base name's first character, as in ".cfg", is
  // not taken as an extension.
  size_t slash = fileSpec.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? fileSpec : fileSpec.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  if (dot != std::string_view::npos && dot > 0)
    base = base.substr(0, dot);
  return std::string(base.substr(0, kNameMax));
}

} // namespace qvl::setup

static_assert(sizeof(SetupChannel) == 34, "SetupChannel is 34 bytes");
static_assert(offsetof(SetupChannel, kind) == 4 && offsetof(SetupChannel, name) == 5 &&
                  offsetof(SetupChannel, units) == 18 && offsetof(SetupChannel, enabled) == 32,
              "SetupChannel field offsets");
static_assert(sizeof(LoadedSetupInfo) == 354, "LoadedSetupInfo is 354 bytes");
static_assert(sizeof(SetupLockInfo) == 24, "SetupLockInfo is 24 bytes");
