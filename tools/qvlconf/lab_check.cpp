/*
 * Reads QVL.INI and reports, for each Device<n> section, what each Module slot will hold and what
 * would go wrong at start. checkLab runs the serial loader on the same file for devices whose
 * program is serqvl. It then classifies each slot as serial (loaded by that loader), built-in (the
 * monitor type, or any type for another program) or unknown, and explains why the serial list
 * stopped. It also records each loaded module's COM port against the device using it, and reports
 * shared ports after all devices. describeLab formats a LabCheck as text, and describePorts lists
 * the COM directory without reading any INI file.
 */
#include "tools/qvlconf/lab_check.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>

#include "comm/port_path.h"
#include "device/monitor/monitor.h"
#include "device/serial/qvd_loader.h"
#include "platform/ini.h"
#include "tools/qvldebug/definition_check.h"
#include "tools/qvldebug/text_file.h"

namespace qvl::tools {

namespace {

// Slots scanned per device; only the first kSerialSlots of them can hold serial modules.
constexpr int kSlots = 30;
constexpr int kSerialSlots = 10;

std::string directoryOf(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool exists(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Empty when the path is not a symbolic link or cannot be read; readlink does not terminate the
// buffer, so the result is built from the returned length.
std::string linkTarget(const std::string &path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// An unset or empty QVL_PORTS falls back to the default directory.
std::string portsDir() {
  const char *dir = std::getenv("QVL_PORTS");
  return dir && *dir ? dir : comm::kDefaultPortsDir;
}

// Device numbers of the sections named Device<n>, in file order.
std::vector<int> deviceNumbers(const IniFile &ini) {
  std::vector<int> numbers;
  for (const std::string &s : ini.sections()) {
    // Length 7 to 11 leaves 1 to 5 digits, so atoi cannot overflow; a leading zero is refused, so
    // "Device12" gives 12 while "Device012" is skipped and "Device0" gives 0.
    if (s.size() < 7 || s.size() > 11 || !equalsNoCase(s.substr(0, 6), "Device"))
      continue;
    std::string digits = s.substr(6);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        (digits.size() > 1 && digits[0] == '0'))
      continue;
    numbers.push_back(std::atoi(digits.c_str()));
  }
  return numbers;
}

// An empty Program means serqvl; otherwise only the last path component is compared, so
// "/opt/bin/serqvl" matches and "serqvl.sh" does not.
bool runsSerqvl(const std::string &program) {
  if (program.empty())
    return true;
  size_t slash = program.rfind('/');
  return program.substr(slash == std::string::npos ? 0 : slash + 1) == "serqvl";
}

} // namespace

const char *labProblemName(LabProblem problem) {
  switch (problem) {
  case LabProblem::Unreadable: return "unreadable";
  case LabProblem::UnknownModule: return "unknown-module";
  case LabProblem::SerialAfterGap: return "serial-after-gap";
  case LabProblem::MissingDefinition: return "missing-definition";
  case LabProblem::UnloadableDefinition: return "unloadable-definition";
  case LabProblem::PortLinkMissing: return "port-missing";
  case LabProblem::PortLinkDangling: return "port-dangling";
  case LabProblem::PortShared: return "port-shared";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

bool LabCheck::has(LabProblem kind) const {
  return std::any_of(problems.begin(), problems.end(), [&](const Problem &p) { return p.kind == kind; });
}

LabCheck checkLab(const std::string &iniPath) {
  LabCheck lab;
  lab.iniPath = iniPath;
  auto problem = [&](LabProblem kind, std::string text) { lab.problems.push_back({kind, std::move(text)}); };
  TextFile file = readTextFile(iniPath);
  // An unreadable file yields a single problem and no devices.
  if (!file.ok()) {
    problem(LabProblem::Unreadable, file.error);
    return lab;
  }
  IniFile ini = IniFile::parse(file.text);
  const std::string monitor = dev::monitorType().name;
  std::map<std::string, std::set<int>> portUsers; // real path of a port -> devices

  for (int n : deviceNumbers(ini)) {
    DeviceInfo device;
    device.number = n;
    const std::string section = "Device" + std::to_string(n);
    const std::string who = "[" + section + "]";
    device.program = ini.getString(section, "Program", "", 4096);
    bool serqvl = runsSerqvl(device.program);

    // What serqvl loads: its own loader, over the same QVL.INI.
    std::vector<std::string> loadMessages;
    std::vector<dev::serial::InstrumentModule> loaded;
    if (serqvl)
      loaded = dev::serial::loadModules(
          iniPath, n, [&](std::string_view, std::string_view text) { loadMessages.emplace_back(text); });

    // Why the serial list ended where it did, for the slot that ended it.
    std::string endedBy;
    // The count of loaded modules is taken as the first slot the loader did not load: with slots 0
    // and 1 loaded, failedAt is 2 and slot 2's entry explains the stop. When all ten serial slots
    // loaded there is nothing to explain.
    size_t failedAt = loaded.size();
    if (serqvl && failedAt < kSerialSlots) {
      std::string name = ini.getString(section, "MODULE" + std::to_string(failedAt), "", 19);
      std::string qvd = name.empty() ? "" : ini.getString("SERQVL." + name, "QVDFile", "", 260);
      // A relative QVDFile is taken from the directory of QVL.INI; an absolute or empty one is
      // used as it stands.
      std::string path = qvd.empty() || qvd[0] == '/' ? qvd : directoryOf(iniPath) + qvd;
      if (name.empty())
        endedBy = "slot " + std::to_string(failedAt) + " is empty";
      else if (qvd.empty())
        endedBy = "slot " + std::to_string(failedAt) + " (" + name + ") has no [SERQVL." + name + "] QVDFile";
      else {
        endedBy = "slot " + std::to_string(failedAt) + " (" + name + ") does not load";
        if (!exists(path)) {
          problem(LabProblem::MissingDefinition,
                  who + " Module" + std::to_string(failedAt) + "=" + name + ": " + path + " does not exist");
        } else {
          DefinitionCheck def = checkDefinition(path);
          std::string why;
          // The last unreadable or no-port warning of the definition check gives the reason; with
          // none, the reason stays empty and the check command is still named.
          for (const Warning &w : def.warnings)
            if (w.finding == Finding::Unreadable || w.finding == Finding::NoPort)
              why = w.text;
          problem(LabProblem::UnloadableDefinition, who + " Module" + std::to_string(failedAt) + "=" + name + ": " +
                                                        why + " (qvldebug check " + path + ")");
        }
      }
    }

    for (int slot = 0; slot < kSlots; ++slot) {
      std::string type = ini.getString(section, "Module" + std::to_string(slot), "", 12);
      if (type.empty())
        continue;
      SlotInfo info;
      info.slot = slot;
      info.type = type;
      if (!serqvl) {
        info.kind = SlotInfo::Kind::BuiltIn;
        device.slots.push_back(info);
        continue;
      }
      // Matches by name, ignoring case; with several loaded modules of one name the last one wins.
      const dev::serial::InstrumentModule *serial = nullptr;
      for (const auto &m : loaded)
        if (equalsNoCase(m.name, type))
          serial = &m;
      if (serial) {
        info.kind = SlotInfo::Kind::Serial;
        info.qvdFile = serial->path;
        info.port = serial->settings.port;
        info.portPath = comm::portPath(info.port);
      } else if (equalsNoCase(type, monitor)) {
        info.kind = SlotInfo::Kind::BuiltIn;
      } else {
        info.kind = SlotInfo::Kind::Unknown;
        // The type is read again with the larger limit so the message shows the whole value and
        // its length can be tested against 11.
        std::string full = ini.getString(section, "Module" + std::to_string(slot), "", 4096);
        bool hasFile = !ini.getString("SERQVL." + full, "QVDFile", "", 260).empty();
        std::string text =
            who + " Module" + std::to_string(slot) + "=" + full + " is not a module type the device knows";
        if (full.size() > 11)
          text += ": the device keeps 11 characters of a slot's type name, so a longer name never matches";
        else if (hasFile && slot >= kSerialSlots)
          text += ": serial modules take slots 0 to 9";
        else if (hasFile && static_cast<size_t>(slot) > failedAt) {
          // A serial type in a later slot than the failing one lands here, for example Module4
          // with a QVDFile when failedAt is 2. Module2 itself gets the endedBy reason in its
          // UnknownModule text instead.
          problem(LabProblem::SerialAfterGap, who + " Module" + std::to_string(slot) + "=" + full +
                                                  " is a serial module after the end of the serial list (" + endedBy +
                                                  "): serial modules take slots 0, 1, 2 ... without a gap");
          device.slots.push_back(info);
          continue;
        } else if (!hasFile)
          text += " (no [SERQVL." + full + "] QVDFile, and not " + monitor + ")";
        else
          text += " (" + endedBy + ")";
        problem(LabProblem::UnknownModule, text + "; the device starts with the slot empty");
      }
      device.slots.push_back(info);
    }

    // Ports: each loaded module's COM entry, and who else uses it.
    for (const auto &m : loaded) {
      int port = m.settings.port;
      // Port 0 means the module has no port, so it is neither counted nor checked.
      if (port < 1)
        continue;
      std::string link = portsDir() + "/COM" + std::to_string(port);
      std::string path = comm::portPath(port);
      comm::GatewayAddress gateway;
      comm::GatewayText gatewayText = comm::gatewayOf(path, gateway);
      // A readable gateway address is keyed by what the path links to, not by realpath, and gets
      // no existence check.
      if (gatewayText == comm::GatewayText::Valid) {
        // A serial gateway: one connection at a time, like a tty.
        portUsers[linkTarget(path)].insert(n);
        continue;
      }
      // A malformed gateway address is reported as dangling and not counted as a user of any port.
      if (gatewayText == comm::GatewayText::Malformed) {
        problem(LabProblem::PortLinkDangling, who + " " + m.name + ": COM" + std::to_string(port) + " is " + link +
                                                  " -> " + linkTarget(link) +
                                                  ", a serial gateway address that cannot be read");
        continue;
      }
      char real[PATH_MAX];
      // Keyed by the resolved path, so two COM numbers whose links reach one tty count as the same
      // port; an unresolvable path is keyed as written.
      portUsers[::realpath(path.c_str(), real) ? std::string(real) : path].insert(n);
      struct stat st {};
      // lstat succeeds on a link even when its target is gone; stat through exists then tells a
      // dangling link apart.
      bool isLink = ::lstat(link.c_str(), &st) == 0;
      if (isLink && !exists(link)) {
        problem(LabProblem::PortLinkDangling, who + " " + m.name + ": COM" + std::to_string(port) + " is " + link +
                                                  " -> " + linkTarget(link) + ", which does not exist now");
        continue;
      }
      // With no dangling link, a path that does not exist means neither the COM entry nor
      // /dev/ttyS<n-1> exists.
      if (!exists(path))
        problem(LabProblem::PortLinkMissing, who + " " + m.name + ": COM" + std::to_string(port) + " has no link " +
                                                 link + " and " + path + " does not exist");
    }
    lab.devices.push_back(std::move(device));
  }
  // Each port's users are a set of device numbers, so one device using a port for two modules is
  // not a share; the map orders the reports by path.
  for (const auto &[path, users] : portUsers) {
    if (users.size() < 2)
      continue;
    std::string list;
    for (int d : users)
      list += (list.empty() ? "Device" : ", Device") + std::to_string(d);
    problem(LabProblem::PortShared, path + " is used by " + list + ": one port opens in one device only");
  }
  return lab;
}

std::string describeLab(const LabCheck &lab) {
  std::string out = lab.iniPath + "\n";
  for (const DeviceInfo &d : lab.devices) {
    out += "Device" + std::to_string(d.number) + (d.program.empty() ? "" : "  (program " + d.program + ")") + "\n";
    if (d.slots.empty())
      out += "  no modules\n";
    for (const SlotInfo &s : d.slots) {
      // Slot numbers below 10 get an extra space so the types line up, and the line is padded to
      // 24 columns before the kind.
      std::string line = "  slot " + std::to_string(s.slot) + (s.slot < 10 ? "  " : " ") + s.type;
      line.resize(std::max<size_t>(line.size(), 24), ' ');
      switch (s.kind) {
      case SlotInfo::Kind::Serial:
        line += "serial  " + s.qvdFile + "  " +
                (s.port == 0 ? std::string("no port") : "COM" + std::to_string(s.port) + " " + s.portPath);
        break;
      // A built-in slot of another program is that program's own type, since only serqvl devices
      // are classified further.
      case SlotInfo::Kind::BuiltIn: line += runsSerqvl(d.program) ? "built-in" : "(program's own)"; break;
      case SlotInfo::Kind::Unknown: line += "not loaded"; break;
      }
      out += line + "\n";
    }
  }
  if (lab.devices.empty() && lab.problems.empty())
    out += "no [Device<n>] sections\n";
  for (const auto &p : lab.problems)
    out += std::string("problem [") + labProblemName(p.kind) + "]: " + p.text + "\n";
  out += lab.problems.empty() ? "no problems\n" : std::to_string(lab.problems.size()) + " problem(s)\n";
  return out;
}

std::string describePorts() {
  std::string dir = portsDir();
  std::string out = "COM map in " + dir + " ($QVL_PORTS); a COM<n> without an entry is /dev/ttyS<n-1>\n";
  DIR *d = ::opendir(dir.c_str());
  if (d == nullptr)
    return out + "  (the directory does not exist)\n";
  std::vector<std::pair<int, std::string>> entries;
  while (dirent *e = ::readdir(d)) {
    std::string name = e->d_name;
    // Only COM followed by 1 to 3 digits counts; "COM" alone and names such as "COM1x" or
    // "COM1234" are skipped.
    if (name.size() < 4 || name.compare(0, 3, "COM") != 0)
      continue;
    std::string digits = name.substr(3);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) || digits.size() > 3)
      continue;
    entries.emplace_back(std::atoi(digits.c_str()), name);
  }
  ::closedir(d);
  // Pairs sort by number first, so COM2 comes before COM10; "COM01" and "COM1" both have number 1
  // and are ordered by name.
  std::sort(entries.begin(), entries.end());
  for (const auto &[n, name] : entries) {
    std::string path = dir + "/" + name;
    std::string target = linkTarget(path);
    comm::GatewayAddress gateway;
    comm::GatewayText gatewayText = comm::gatewayOf(path, gateway);
    std::string state = gatewayText == comm::GatewayText::Valid       ? "  serial gateway"
                        : gatewayText == comm::GatewayText::Malformed ? "  BAD GATEWAY ADDRESS"
                        : exists(path)                                ? "  exists"
                                                                      : "  MISSING";
    // A number outside 1 to 23 is still listed, with a note.
    out += "  " + name + " -> " + (target.empty() ? std::string("(not a link)") : target) + state +
           (n < 1 || n > 23 ? "  (outside COM1 to COM23)" : "") + "\n";
  }
  if (entries.empty())
    out += "  (no COM entries)\n";
  return out;
}

} // namespace qvl::tools
