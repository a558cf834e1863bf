// Loading the device's serial instruments: QVL.INI names a module per slot and, for
// each, its definition file (.QVD); each file becomes one InstrumentModule.
#pragma once

#include <functional>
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

// One definition file read into a module (messages, channels, settings). false when
// the file has no usable PORT (a missing file reads the same way).
bool readDefinition(const IniFile &qvd, InstrumentModule &module);

// Clears in progress and due of every message, marks each write-only unless some
// channel of mode 1 or 3 reads through it.
void initialiseMessageFlags(InstrumentModule &module);

// Loads modules 0 up to 9 of the device, stopping at the first that cannot be loaded
// (no name, no QVDFile, no valid PORT). A relative QVDFile path is taken from the
// directory of QVL.INI. Shows "Cannot load <path>" for a file without a valid PORT and
// the no-modules text when nothing loads.
std::vector<InstrumentModule> loadModules(const std::string &iniPath, int deviceNumber, const MessageSink &show);

} // namespace qvl::dev::serial
