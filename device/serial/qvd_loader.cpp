#include "device/serial/qvd_loader.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace qvl::dev::serial {

namespace {

constexpr size_t kIniNameSize = 19;  // module names are read up to 18 characters
constexpr size_t kPathSize = 260;    // QVDFile paths up to 259
constexpr size_t kPersistenceSize = 19;

// A text key as a message text: none when missing or empty.
std::optional<std::string> messageText(const IniFile &qvd, const std::string &section, std::string_view key) {
  std::string text = qvd.getString(section, key, "", kMessageTextMax + 1);
  if (text.empty())
    return std::nullopt;
  return text;
}

bool isAbsolute(const std::string &path) { return !path.empty() && path[0] == '/'; }

std::string directoryOf(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

} // namespace

bool readDefinition(const IniFile &qvd, InstrumentModule &module) {
  const std::string comms = "COMMUNICATIONS", mod = "MODULE";
  int32_t port = qvd.getInt(comms, "PORT", -1);
  if ((port & 0xFFFF) == 0xFFFF)
    return false;
  module.settings.port = port;
  module.settings.baud = qvd.getInt(comms, "BAUD", 0);
  module.settings.bits = qvd.getInt(comms, "BITS", 8);
  module.settings.parity = qvd.getInt(comms, "PARITY", 0);
  module.settings.handshake = qvd.getInt(comms, "handshake", 0);
  module.settings.stopbits = qvd.getInt(comms, "stopbits", 0);
  module.flags = qvd.getInt(mod, "readmode", 0) != 0 ? InstrumentModule::kBackground : 0;
  module.timeout = static_cast<uint16_t>(qvd.getInt(mod, "timeout", 0));
  module.persistence = leadingInteger(qvd.getString(mod, "persistence", "1000", kPersistenceSize));
  module.idletime = static_cast<uint16_t>(qvd.getInt(mod, "idletime", 0));

  module.messages.clear();
  for (int k = 0; k < kMaxMessages; ++k) {
    std::string section = "Message" + std::to_string(k);
    if (qvd.getString(section, "name", "", 2).empty())
      break;
    InstrumentMessage message;
    message.prompt = messageText(qvd, section, "prompt");
    message.parse = messageText(qvd, section, "parse");
    message.ack = messageText(qvd, section, "ack");
    if (k == 1) {
      if (module.background() && message.prompt && message.parse)
        module.flags |= InstrumentModule::kHold;
      else
        module.flags &= static_cast<uint16_t>(~InstrumentModule::kHold);
    }
    module.messages.push_back(std::move(message));
  }

  module.channels.clear();
  for (int c = 0; c < kMaxChannels; ++c) {
    std::string section = "chan" + std::to_string(c);
    int32_t message = qvd.getInt(section, "Message", -1);
    if ((message & 0xFFFF) == 0xFFFF)
      break;
    InstrumentChannel channel;
    channel.message = message;
    channel.mode = static_cast<Mode>(qvd.getInt(section, "mode", 0));
    channel.max = qvd.getString(section, "max", "", kChannelTextMax + 1);
    channel.min = qvd.getString(section, "min", "", kChannelTextMax + 1);
    channel.name = qvd.getString(section, "name", "", kChannelTextMax + 1);
    module.channels.push_back(std::move(channel));
  }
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
    std::string name = ini.getString(device, "MODULE" + std::to_string(m), "", kIniNameSize);
    if (name.empty())
      break;
    std::string path = ini.getString("SERQVL." + name, "QVDFile", "", kPathSize);
    if (path.empty())
      break;
    if (!isAbsolute(path))
      path = directoryOf(iniPath) + path;
    InstrumentModule module;
    if (!readDefinition(IniFile::load(path), module)) {
      show(kLoadErrorTitle, "Cannot load " + path);
      break;
    }
    module.name = name.substr(0, kModuleNameMax);
    module.path = path;
    initialiseMessageFlags(module);
    modules.push_back(std::move(module));
  }
  if (modules.empty())
    show(kLoadErrorTitle, kNoModulesText);
  return modules;
}

} // namespace qvl::dev::serial
