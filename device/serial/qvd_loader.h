// Loading the device's serial instruments: QVL.INI names a module per slot and, for
// each, its definition file (.QVD); each file becomes one InstrumentModule.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/serial/instrument.h"
#include "platform/ini.h"

namespace qvl::dev::serial {

constexpr std::string_view kLoadErrorTitle = "SerQVL Load Error";
constexpr std::string_view kNoModulesText =
    "Cannot find any valid QVD files. /r/r Use Qvldebug to Edit the Quorlan Device.";

// Shows a start-up message: caption, text.
using MessageSink = std::function<void(std::string_view, std::string_view)>;

// One key as readDefinition read it, for tools that show a file the way the device
// reads it.
struct KeyRead {
  enum class Kind { Integer, Text, Presence }; // Presence: only whether the value is empty counts
  std::string section, key;                    // as the loader asks for them
  Kind kind = Kind::Integer;
  std::optional<std::string> raw;              // the file's value (blanks, quotes removed); none: absent
  std::string fallback;                        // what an absent key reads as ("" for none)
  size_t cut = 0;                              // Text: the longest value kept
  std::string used;                            // what the module holds ("" for Presence)
};

// Why a list of messages or channels ended where it did.
enum class ListEnd {
  NoSection,  // no [Message k] / [chan c] section at all
  KeyMissing, // the section lacks name / Message
  KeyEmpty,   // name is empty
  EndMarker,  // Message holds 65535 in its low 16 bits (-1 included)
  Limit,      // all 100 were read
};

// Everything readDefinition looked at, in the order it looked.
struct DefinitionReport {
  std::vector<KeyRead> keys;
  ListEnd messagesEnd = ListEnd::NoSection;
  ListEnd channelsEnd = ListEnd::NoSection;
};

// One definition file read into a module (messages, channels, settings). false when
// the file has no usable PORT (a missing file reads the same way). With a report, also
// records each key read and why each list ended; what is loaded is the same.
bool readDefinition(const IniFile &qvd, InstrumentModule &module, DefinitionReport *report = nullptr);

// Clears in progress and due of every message, marks each write-only unless some
// channel of mode 1 or 3 reads through it.
void initialiseMessageFlags(InstrumentModule &module);

// Loads modules 0 up to 9 of the device, stopping at the first that cannot be loaded
// (no name, no QVDFile, no valid PORT). A relative QVDFile path is taken from the
// directory of QVL.INI. Shows "Cannot load <path>" for a file without a valid PORT and
// the no-modules text when nothing loads.
std::vector<InstrumentModule> loadModules(const std::string &iniPath, int deviceNumber, const MessageSink &show);

} // namespace qvl::dev::serial
