/*
 * Reads a device's serial modules from its INI file. Each MODULEn name in the DEVICEn section
 * leads, through its QVDFile key, to a definition file. That file's COMMUNICATIONS and MODULE
 * keys, MessageN sections and chanN sections fill one InstrumentModule. DefinitionReader wraps
 * every key read: when a DefinitionReport is given, it records each read with its raw value,
 * fallback, cut and result, and why each list stopped. loadModules runs readDefinition and then
 * initialiseMessageFlags per file, and stops at the first empty name, empty path or unreadable
 * definition.
 */
#include "device/serial/qvd_loader.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace qvl::dev::serial {

namespace {

constexpr size_t kIniNameSize = 19;  // module names are read up to 18 characters
constexpr size_t kPathSize = 260;    // QVDFile paths up to 259
constexpr size_t kPersistenceSize = 19;

bool isAbsolute(const std::string &path) { return !path.empty() && path[0] == '/'; }

// Keeps the trailing slash, so "/a/dev.ini" gives "/a/"; a path without a slash gives an empty
// string, and the relative path is then used as it stands.
std::string directoryOf(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

} // namespace

namespace {

// The reads of one file, recorded into a report when there is one.
class DefinitionReader {
public:
  DefinitionReader(const IniFile &qvd, DefinitionReport *report) : qvd_(qvd), report_(report) {}

  int32_t integer(const std::string &section, std::string_view key, int32_t def) {
    int32_t v = qvd_.getInt(section, key, def);
    record(section, key, KeyRead::Kind::Integer, std::to_string(def), 0, std::to_string(v));
    return v;
  }
  std::string text(const std::string &section, std::string_view key, std::string_view def, size_t size) {
    std::string v = qvd_.getString(section, key, def, size);
    // The cut recorded is the longest text the read keeps: a size of 12 records 11.
    record(section, key, KeyRead::Kind::Text, std::string(def), size - 1, v);
    return v;
  }
  // A message text: none when missing or empty.
  std::optional<std::string> messageText(const std::string &section, std::string_view key) {
    std::string v = text(section, key, "", kMessageTextMax + 1);
    if (v.empty())
      return std::nullopt;
    return v;
  }
  bool present(const std::string &section, std::string_view key) {
    // Reading at most one character is enough to tell empty from non-empty; the report records
    // only that the key was asked for.
    bool nonEmpty = !qvd_.getString(section, key, "", 2).empty();
    record(section, key, KeyRead::Kind::Presence, "", 0, "");
    return nonEmpty;
  }
  void endMessages(int k, const std::string &section) {
    end(k == kMaxMessages, section, "name", &DefinitionReport::messagesEnd);
  }
  void endChannels(int c, const std::string &section) {
    end(c == kMaxChannels, section, "Message", &DefinitionReport::channelsEnd);
  }

private:
  void record(const std::string &section, std::string_view key, KeyRead::Kind kind, std::string fallback,
              size_t cut, std::string used) {
    if (report_)
      report_->keys.push_back(
          KeyRead{section, std::string(key), kind, qvd_.value(section, key), std::move(fallback), cut, std::move(used)});
  }
  void end(bool full, const std::string &section, std::string_view key, ListEnd DefinitionReport::*field) {
    if (!report_)
      return;
    // Limit when every slot was used; otherwise the section's key decides between empty, present
    // (an end marker), missing from an existing section, or no section at all, with section names
    // compared without case.
    ListEnd why = ListEnd::Limit;
    if (!full) {
      std::optional<std::string> v = qvd_.value(section, key);
      if (v)
        why = v->empty() ? ListEnd::KeyEmpty : ListEnd::EndMarker;
      else
        why = hasSection(section) ? ListEnd::KeyMissing : ListEnd::NoSection;
    }
    report_->*field = why;
  }
  bool hasSection(const std::string &section) const {
    for (const std::string &name : qvd_.sections())
      if (equalsNoCase(name, section))
        return true;
    return false;
  }

  const IniFile &qvd_;
  DefinitionReport *report_;
};

} // namespace

bool readDefinition(const IniFile &qvd, InstrumentModule &module, DefinitionReport *report) {
  const std::string comms = "COMMUNICATIONS", mod = "MODULE";
  DefinitionReader read(qvd, report);
  int32_t port = read.integer(comms, "PORT", -1);
  // A PORT whose low 16 bits are all set, the default -1 included, makes the file unloadable.
  if ((port & 0xFFFF) == 0xFFFF)
    return false;
  module.settings.port = port;
  module.settings.baud = read.integer(comms, "BAUD", 0);
  module.settings.bits = read.integer(comms, "BITS", 8);
  module.settings.parity = read.integer(comms, "PARITY", 0);
  module.settings.handshake = read.integer(comms, "handshake", 0);
  module.settings.stopbits = read.integer(comms, "stopbits", 0);
  // Assigning here clears every other flag, hold included, before message 1 may set hold again.
  module.flags = read.integer(mod, "readmode", 0) != 0 ? InstrumentModule::kBackground : 0;
  module.timeout = static_cast<uint16_t>(read.integer(mod, "timeout", 0));
  module.persistence = leadingInteger(read.text(mod, "persistence", "1000", kPersistenceSize));
  module.idletime = static_cast<uint16_t>(read.integer(mod, "idletime", 0));

  module.messages.clear();
  // The loop reaches kMaxMessages only to record ListEnd::Limit; messages stop at the first
  // section without a non-empty name, so their numbers must run without gaps.
  for (int k = 0; k <= kMaxMessages; ++k) {
    std::string section = "Message" + std::to_string(k);
    if (k == kMaxMessages || !read.present(section, "name")) {
      read.endMessages(k, section);
      break;
    }
    InstrumentMessage message;
    message.prompt = read.messageText(section, "prompt");
    message.parse = read.messageText(section, "parse");
    message.ack = read.messageText(section, "ack");
    // Only message 1 decides hold: a background module whose message 1 has both a prompt and a
    // parse template.
    if (k == 1) {
      if (module.background() && message.prompt && message.parse)
        module.flags |= InstrumentModule::kHold;
      else
        module.flags &= static_cast<uint16_t>(~InstrumentModule::kHold);
    }
    module.messages.push_back(std::move(message));
  }

  module.channels.clear();
  for (int c = 0; c <= kMaxChannels; ++c) {
    std::string section = "chan" + std::to_string(c);
    // At the limit no key is read, and -1 ends the list; the low-16-bit test also ends it for a
    // Message of 65535.
    int32_t message = c == kMaxChannels ? -1 : read.integer(section, "Message", -1);
    if ((message & 0xFFFF) == 0xFFFF) {
      read.endChannels(c, section);
      break;
    }
    InstrumentChannel channel;
    channel.message = message;
    // The integer is cast unchecked, so a mode outside the enum is kept as it is.
    channel.mode = static_cast<Mode>(read.integer(section, "mode", 0));
    channel.max = read.text(section, "max", "", kChannelTextMax + 1);
    channel.min = read.text(section, "min", "", kChannelTextMax + 1);
    channel.name = read.text(section, "name", "", kChannelTextMax + 1);
    module.channels.push_back(std::move(channel));
  }
  // The engine then begins with kStart, and idle time counts from 0.
  module.state = ExchangeState::kStart;
  module.lastExchangeEnd = 0;
  return true;
}

void initialiseMessageFlags(InstrumentModule &module) {
  for (InstrumentMessage &message : module.messages)
    message.flags = InstrumentMessage::kWriteOnly;
  for (const InstrumentChannel &channel : module.channels)
    if (InstrumentMessage *message = module.message(channel.message); message && isInputMode(channel.mode))
      message->flags &= static_cast<uint16_t>(~InstrumentMessage::kWriteOnly);
}

std::vector<InstrumentModule> loadModules(const std::string &iniPath, int deviceNumber, const MessageSink &show) {
  std::vector<InstrumentModule> modules;
  IniFile ini = IniFile::load(iniPath);
  const std::string device = "DEVICE" + std::to_string(deviceNumber);
  for (int m = 0; m < kMaxModules; ++m) {
    // Modules stop at the first empty MODULEn, so their numbers must run without gaps, up to
    // kMaxModules.
    std::string name = ini.getString(device, "MODULE" + std::to_string(m), "", kIniNameSize);
    if (name.empty())
      break;
    std::string path = ini.getString("SERQVL." + name, "QVDFile", "", kPathSize);
    if (path.empty())
      break;
    if (!isAbsolute(path))
      path = directoryOf(iniPath) + path;
    InstrumentModule module;
    // A failed definition is shown and ends loading; modules read before it are kept.
    if (!readDefinition(IniFile::load(path), module)) {
      show(kLoadErrorTitle, "Cannot load " + path);
      break;
    }
    module.name = name.substr(0, kModuleNameMax);
    module.path = path;
    initialiseMessageFlags(module);
    modules.push_back(std::move(module));
  }
  // Also reached when MODULE0 is missing or its definition fails.
  if (modules.empty())
    show(kLoadErrorTitle, kNoModulesText);
  return modules;
}

} // namespace qvl::dev::serial
