// qvlconf: shows, checks and edits the devices of QVL.INI.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "device/serial/qvd_loader.h"
#include "platform/program_info.h"
#include "platform/codes.h"
#include "qvl/qvlroute.h"
#include "router/connection.h"
#include "router/control_request.h"
#include "router/device_config.h"
#include "router/handshake.h"
#include "tools/qvlconf/atomic_write.h"
#include "tools/qvlconf/lab_check.h"
#include "tools/qvlconf/lab_edit.h"
#include "tools/qvldebug/definition_check.h"
#include "tools/qvldebug/text_file.h"

namespace {

// Runs one of five commands (list, check, set, unset, ports) against QVL.INI, whose path comes
// from a leading --ini or else from the router's default. list and check print the checkLab
// report, and ports prints describePorts. set and unset work in a fixed order: they take an
// EditLock on the file, read it, validate the request, rewrite the text with setSlot or unsetSlot,
// and replace the file with replaceFile. They then print the problems the file still has as notes.
// Last, they compare the text before and after to print, or with --apply ask the router to
// perform, the step that makes the change live. The exit code is 2 for a malformed command line
// and 1 for a failed check, edit or apply.
constexpr const char *kHelp = "usage: qvlconf [--ini QVL.INI] list\n"
                              "       qvlconf [--ini QVL.INI] check\n"
                              "       qvlconf [--ini QVL.INI] set DEVICE SLOT TYPE [--qvd FILE] [--apply]\n"
                              "       qvlconf [--ini QVL.INI] unset DEVICE SLOT [--apply]\n"
                              "       qvlconf ports\n"
                              "\n"
                              "Shows, checks and edits the devices of QVL.INI (default: $QVL_INI, else\n"
                              "~/.config/qvl/QVL.INI, as the router reads it).\n"
                              "  list   each device's slots: module type, definition file, port; and the problems:\n"
                              "         unknown module types, serial modules after a gap, missing or unloadable\n"
                              "         definition files, ports whose COM link is missing or dangling, one port\n"
                              "         used by two devices\n"
                              "  check  the same; exit 1 on any problem\n"
                              "  set    Module<SLOT>=TYPE in [Device<DEVICE>]; --qvd binds the definition file\n"
                              "         (QVDFile in [SERQVL.<TYPE>]; a relative path is taken from QVL.INI's\n"
                              "         directory), which must load\n"
                              "  unset  removes the slot's Module key, and the type's [SERQVL.<TYPE>] section when\n"
                              "         it holds only QVDFile and no other slot names the type\n"
                              "  ports  the COM map: each $QVL_PORTS/COM<n>, where it points, whether that exists\n"
                              "After set and unset, how to make the change live: restarting the device (qvl's\n"
                              "restart option) when it concerns one device, else reloading the router (a reload\n"
                              "of its systemd unit, or SIGHUP). --apply does it through the router ($QVL_ROUTER):\n"
                              "restarts that device (waiting until it has registered again) or reloads QVL.INI;\n"
                              "exit 1 when the router is not there, reads another QVL.INI, or the device does\n"
                              "not start (the edit stays written).\n"
                              "Edits keep comments and the order of other lines and replace the file in one rename;\n"
    "two edits at once follow each other.\n"
                              "  --help     this text\n"
                              "  --version  the version\n";

// Usage errors return 2, which keeps them apart from the 1 returned when the requested work fails.
int usage(const std::string &why) {
  std::fprintf(stderr, "qvlconf: %s\n%s", why.c_str(), kHelp);
  return 2;
}

// Accepts only a complete decimal string within ±1000000, so the cast to int cannot overflow:
// "12x", "" and "3000000" all fail. For set, the narrower device and slot ranges are checked
// afterwards by badValues.
bool number(const char *text, int &out) {
  char *end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < -1000000 || v > 1000000)
    return false;
  out = static_cast<int>(v);
  return true;
}

// Keeps the trailing slash so a relative name can be appended directly: "/etc/qvl/QVL.INI" gives
// "/etc/qvl/". A bare "QVL.INI" gives an empty string, which leaves a relative path to the current
// directory.
std::string directoryOf(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// QVL.INI's text, or an exit code after saying why not.
bool readIni(const std::string &path, std::string &text) {
  qvl::tools::TextFile file = qvl::tools::readTextFile(path);
  if (!file.ok()) {
    std::fprintf(stderr, "qvlconf: %s\n", file.error.c_str());
    return false;
  }
  text = file.text;
  return true;
}

// Returns an exit code rather than a bool so callers can pass it straight on; replaceFile signals
// failure with a non-empty reason.
int write(const std::string &path, const std::string &text) {
  std::string why = qvl::tools::replaceFile(path, text);
  if (!why.empty()) {
    std::fprintf(stderr, "qvlconf: %s\n", why.c_str());
    return 1;
  }
  return 0;
}

// After an edit: the problems the file now has, as notes.
void notes(const std::string &path) {
  // Re-checks the file as it now is on disk, not the text in memory. The notes are informational
  // only and never change the exit code.
  qvl::tools::LabCheck lab = qvl::tools::checkLab(path);
  for (const auto &p : lab.problems)
    std::fprintf(stderr, "qvlconf: note [%s]: %s\n", qvl::tools::labProblemName(p.kind), p.text.c_str());
}

// The devices whose configuration differs between two texts of QVL.INI.
std::vector<int16_t> changedDevices(const std::string &path, const std::string &before, const std::string &after) {
  // Takes the union of the devices configured in either text, so a device that was added or
  // removed also counts as changed. Each device's whole configuration is then compared. Both reads
  // get the same path, so only the text differs between them.
  qvl::IniFile a = qvl::IniFile::parse(before), b = qvl::IniFile::parse(after);
  std::set<int16_t> numbers;
  for (int16_t n : qvl::route::configuredDevices(a))
    numbers.insert(n);
  for (int16_t n : qvl::route::configuredDevices(b))
    numbers.insert(n);
  std::vector<int16_t> changed;
  for (int16_t n : numbers)
    if (!(qvl::route::deviceConfig(a, path, n) == qvl::route::deviceConfig(b, path, n)))
      changed.push_back(n);
  return changed;
}

std::string canonical(const std::string &path) {
  std::error_code ec;
  // Makes the path absolute and resolves symlinks and dot segments as far as they exist, so one
  // file named two ways compares equal. On a filesystem error the path is returned as given.
  std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  return ec ? path : p.string();
}

// Says how to make the edit live, or (apply) has the router do it; the exit code.
int applyEdit(const std::string &path, const std::string &before, const std::string &after, bool apply) {
  std::vector<int16_t> changed = changedDevices(path, before, after);
  // When no device's configuration differs (for example, a slot set to the type it already held),
  // nothing needs restarting.
  if (changed.empty())
    return 0;
  if (!apply) {
    // A change to one device needs only that device restarted. A wider change, such as a QVDFile
    // binding shared by slots on several devices, needs the whole router reloaded.
    if (changed.size() == 1)
      std::printf("to apply: qvl --restart %d\n", changed[0]);
    else
      std::printf("to apply: systemctl --user reload qvlroute (or kill -HUP the router's process)\n");
    return 0;
  }
  std::string socket = qvl::route::defaultSocketPath();
  // An empty answer means no router replied on the socket; the edit has already been written by
  // then.
  std::string routerIni = qvl::route::askIniPath(socket);
  if (routerIni.empty()) {
    std::fprintf(stderr, "qvlconf: the change is written, but no router answers at %s to apply it\n", socket.c_str());
    return 1;
  }
  // A router reading a different QVL.INI would not pick up this edit, so the two paths must match
  // after canonicalising.
  if (canonical(routerIni) != canonical(path)) {
    std::fprintf(stderr, "qvlconf: the change is written, but the router at %s reads %s, not %s: nothing applied\n",
                 socket.c_str(), routerIni.c_str(), path.c_str());
    return 1;
  }
  qvl::route::ControlAnswer a = changed.size() == 1 ? qvl::route::requestRestart(socket, changed[0])
                                                    : qvl::route::requestReload(socket);
  // A nonzero status is a failure. The router's own text is preferred; without it, the code's name
  // from the Route family is shown with the number.
  if (a.status != 0) {
    std::fprintf(stderr, "qvlconf: the change is written, but applying it failed: %s\n",
                 a.text.empty() ? (std::string(qvl::codes::textOrUnknown(qvl::codes::Family::Route, a.status)) + " (code " + std::to_string(a.status) + ")").c_str()
                                : a.text.c_str());
    return 1;
  }
  std::printf("applied: %s\n", a.text.c_str());
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  // A set value means an info request such as --help or --version was answered, and that value is
  // the exit code.
  if (auto rc = qvl::answerInfoRequest(argc, argv, "qvlconf", kHelp))
    return *rc;
  std::string ini;
  int i = 1;
  // --ini is recognised only as the very first argument, and only when a word follows it.
  if (i + 1 < argc && std::strcmp(argv[i], "--ini") == 0) {
    ini = argv[i + 1];
    i += 2;
  }
  if (i >= argc)
    return usage("a command is needed");
  if (ini.empty())
    ini = qvl::route::defaultIniPath();
  std::string command = argv[i++];
  // --apply may stand anywhere after set or unset.
  bool apply = false;
  // argv is copied into a vector so --apply can be erased from any position. argc and argv are
  // then pointed at the copy, so the positional checks below see only the remaining words. Only
  // the first --apply is removed.
  std::vector<char *> args(argv, argv + argc);
  if (command == "set" || command == "unset")
    for (size_t k = static_cast<size_t>(i); k < args.size(); ++k)
      if (std::strcmp(args[k], "--apply") == 0) {
        apply = true;
        args.erase(args.begin() + static_cast<long>(k));
        break;
      }
  argc = static_cast<int>(args.size());
  argv = args.data();
  // The number of words after the command name.
  int rest = argc - i;

  if (command == "list" || command == "check") {
    if (rest != 0)
      return usage(command + " takes no arguments");
    qvl::tools::LabCheck lab = qvl::tools::checkLab(ini);
    std::fputs(qvl::tools::describeLab(lab).c_str(), stdout);
    return command == "check" && !lab.problems.empty() ? 1 : 0;
  }
  if (command == "ports") {
    if (rest != 0)
      return usage("ports takes no arguments");
    std::fputs(qvl::tools::describePorts().c_str(), stdout);
    return 0;
  }
  if (command == "set") {
    qvl::tools::SlotEdit edit;
    // The only accepted forms are DEVICE SLOT TYPE, or those three followed by --qvd FILE. For
    // example, "set 3 0 Dmm --qvd dmm.qvd" gives rest 5 with argv[i + 3] equal to "--qvd".
    if (rest != 3 && !(rest == 5 && std::strcmp(argv[i + 3], "--qvd") == 0))
      return usage("set takes DEVICE SLOT TYPE [--qvd FILE]");
    if (!number(argv[i], edit.device) || !number(argv[i + 1], edit.slot))
      return usage("DEVICE and SLOT are numbers");
    edit.type = argv[i + 2];
    if (rest == 5)
      edit.qvdFile = argv[i + 4];
    // Value checks run before the lock is taken, so a bad request never touches the file.
    if (std::string why = qvl::tools::badValues(edit); !why.empty())
      return usage(why);
    // The lock is held from before the read until after the write, so two edits at once cannot
    // lose each other's changes.
    qvl::tools::EditLock lock(ini);
    std::string text;
    if (!readIni(ini, text))
      return 1;
    if (edit.qvdFile) {
      // badValues accepts slots up to 29, but a definition file can only be bound for slots 0 to
      // 9.
      if (edit.slot > 9) {
        std::fprintf(stderr, "qvlconf: serial modules take slots 0 to 9\n");
        return 1;
      }
      // The definition is checked at the resolved path, while the text stored in QVL.INI stays as
      // the user gave it, relative or not.
      std::string path = (*edit.qvdFile)[0] == '/' ? *edit.qvdFile : directoryOf(ini) + *edit.qvdFile;
      qvl::tools::DefinitionCheck def = qvl::tools::checkDefinition(path);
      if (!def.loads) {
        // Only these two findings explain why the file would not load, so the other warnings are
        // left out here.
        for (const auto &w : def.warnings)
          if (w.finding == qvl::tools::Finding::Unreadable || w.finding == qvl::tools::Finding::NoPort)
            std::fprintf(stderr, "qvlconf: %s\n", w.text.c_str());
        std::fprintf(stderr, "qvlconf: %s would not load (a relative path is taken from %s); nothing changed\n",
                     path.c_str(), directoryOf(ini).empty() ? "the current directory" : directoryOf(ini).c_str());
        return 1;
      }
    } else if (!qvl::equalsNoCase(edit.type, "Monitor")) {
      // Without --qvd, any type other than Monitor must already have a definition bound in the
      // file; otherwise the slot would name a module that cannot load.
      qvl::IniFile file = qvl::IniFile::parse(text);
      if (file.getString("SERQVL." + edit.type, "QVDFile", "", 260).empty()) {
        std::fprintf(stderr,
                     "qvlconf: %s is not Monitor and has no [SERQVL.%s] QVDFile; give --qvd FILE for a serial "
                     "instrument; nothing changed\n",
                     edit.type.c_str(), edit.type.c_str());
        return 1;
      }
    }
    std::string after = qvl::tools::setSlot(text, edit);
    if (int rc = write(ini, after); rc != 0)
      return rc;
    notes(ini);
    return applyEdit(ini, text, after, apply);
  }
  if (command == "unset") {
    int device = 0, slot = 0;
    if (rest != 2)
      return usage("unset takes DEVICE SLOT");
    if (!number(argv[i], device) || !number(argv[i + 1], slot))
      return usage("DEVICE and SLOT are numbers");
    qvl::tools::EditLock lock(ini);
    std::string text;
    if (!readIni(ini, text))
      return 1;
    // unsetSlot edits text in place, so the original is kept for the comparison in applyEdit.
    std::string before = text;
    // nullopt means the slot was not set, and the text is left unchanged.
    if (!qvl::tools::unsetSlot(text, device, slot)) {
      std::fprintf(stderr, "qvlconf: [Device%d] has no Module%d; nothing changed\n", device, slot);
      return 1;
    }
    if (int rc = write(ini, text); rc != 0)
      return rc;
    notes(ini);
    return applyEdit(ini, before, text, apply);
  }
  return usage("unknown command " + command);
}
