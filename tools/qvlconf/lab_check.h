// The devices of QVL.INI as serqvl will start them: each slot's module type, the
// definition files of the serial modules and their ports, and the problems that make a
// slot empty or a device fail.
#pragma once

#include <string>
#include <vector>

namespace qvl::tools {

enum class LabProblem {
  Unreadable,           // QVL.INI cannot be read or is not text
  UnknownModule,        // a slot names a type the device does not know (message 3)
  SerialAfterGap,       // a serial module after an empty or failing slot is not loaded
  MissingDefinition,    // a QVDFile that does not exist
  UnloadableDefinition, // a QVDFile the device cannot load
  PortLinkMissing,      // neither $QVL_PORTS/COM<n> nor /dev/ttyS<n-1> exists
  PortLinkDangling,     // $QVL_PORTS/COM<n> links to nothing that exists
  PortShared,           // two devices use one port
};

const char *labProblemName(LabProblem problem);

struct SlotInfo {
  enum class Kind { Serial, BuiltIn, Unknown };
  int slot = 0;
  std::string type;
  Kind kind = Kind::Unknown;
  std::string qvdFile; // serial: the path as serqvl opens it
  int port = -1;       // serial: the COM number (0: no port)
  std::string portPath;
};

struct DeviceInfo {
  int number = 0;
  std::string program; // empty: serqvl
  std::vector<SlotInfo> slots;
};

struct LabCheck {
  std::string iniPath;
  std::vector<DeviceInfo> devices;
  struct Problem {
    LabProblem kind;
    std::string text;
  };
  std::vector<Problem> problems;
  bool has(LabProblem kind) const;
};

LabCheck checkLab(const std::string &iniPath);
std::string describeLab(const LabCheck &lab);

// The COM map: each $QVL_PORTS/COM<n> entry, what it points to, and whether that exists.
std::string describePorts();

} // namespace qvl::tools
