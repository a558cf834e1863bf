// A definition file as serqvl reads it: every key with its value, default and cut
// length, the messages and channels, where each list ends and why, and warnings about
// what silently changes what the device does.
#pragma once

#include <string>
#include <vector>

#include "device/serial/instrument.h"
#include "device/serial/qvd_loader.h"

namespace qvl::tools {

namespace serial = dev::serial;

enum class Finding {
  Unreadable,     // the file cannot be read, or is not text
  NoPort,         // PORT missing or 65535: the module is not loaded
  UnknownKey,     // a key the device does not read (often a misspelt one)
  UnknownSection, // a section the device does not read
  ListEndsEarly,  // sections after the end of the messages or channels are never read
  NoBaud,         // BAUD missing or 0: no port takes that rate
  PortOutOfRange, // PORT outside 1 to 23 (0 is no port)
  PortMissing,    // the COM port's device does not exist now
  NoParse,        // an input channel's message has no parse: its value never arrives
  NoSuchMessage,  // a channel names a message the module does not have
  BadTemplate,    // a parse template with a malformed step (32001)
  BadMode,        // a channel mode outside 0 to 5 (acts as 0)
  TextCut,        // a text longer than the device keeps
  NumberWrapped,  // timeout or idletime outside 0 to 65535
  ZeroTimeout,    // a reply must be complete at the first look
  NothingToPoll,  // a background module with fewer than two messages
};

// The name a finding is known by in the output ("unknown-key").
const char *findingName(Finding finding);

struct Warning {
  Finding finding;
  std::string text;
};

struct DefinitionCheck {
  std::string path;
  bool loads = false; // serqvl would load the module
  serial::DefinitionReport report;
  serial::InstrumentModule module;
  std::vector<Warning> warnings;
  bool has(Finding finding) const;
};

// Reads the file the way serqvl does and looks for what would go wrong.
DefinitionCheck checkDefinition(const std::string &path);
// The same for a file's text (ports are still looked up on this machine).
DefinitionCheck checkDefinitionText(const std::string &path, const std::string &text);

// The whole report as text: keys, messages, channels, list ends, warnings.
std::string describeCheck(const DefinitionCheck &check);

// A message by index or by its name ("1", "weight"); -1 when the module has none.
int findMessage(const DefinitionCheck &check, const std::string &which);
// A channel by index or name ("0", "Weight"); -1 when the module has none.
int findChannel(const serial::InstrumentModule &module, const std::string &which);

} // namespace qvl::tools
