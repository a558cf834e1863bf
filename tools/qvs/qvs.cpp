// qvs OPERATION [ARG ...] [-- OPERATION ...]
//
// The setup library from the command line: each operation prints one line, its result
// code first (the operations are listed in kHelp below).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/program_info.h"
#include "qvl/qvslib.h"

namespace {

// REF is a decimal number holding device times 10000 plus channel, so "30102" gives device 3,
// channel 102; text that strtol cannot read gives device 0, channel 0.
SetupChannel entryFor(const std::string &ref, char kind, const std::string &name) {
  SetupChannel e{};
  long value = std::strtol(ref.c_str(), nullptr, 10);
  e.device = static_cast<int16_t>(value / 10000);
  e.channel = static_cast<int16_t>(value % 10000);
  e.kind = kind;
  // snprintf truncates a long name to fit the field and always terminates it.
  std::snprintf(e.name, sizeof e.name, "%s", name.c_str());
  e.enabled = 1;
  return e;
}

int run(const std::vector<std::string> &a) {
  // Missing arguments read as empty strings, and id then yields 0 because atoi of an empty string
  // is 0.
  auto arg = [&](size_t i) { return i < a.size() ? a[i] : std::string(); };
  auto id = [&](size_t i) { return static_cast<int16_t>(std::atoi(arg(i).c_str())); };
  const std::string &op = a[0];
  // Filled with the setup's name by the load calls; it stays empty for the other operations.
  char name[13] = "";
  if (op == "load") {
    // Any second argument other than the word configure loads normally.
    int16_t rc = QVSLoadSetup(arg(1).c_str(), name, arg(2) == "configure" ? 1 : 0);
    std::printf("%d %s\n", rc, name);
  } else if (op == "lockload") {
    int16_t lock = 0;
    int16_t rc = QVSLoadAndLockSetup(arg(1).c_str(), name, &lock);
    std::printf("%d %s %d\n", rc, name, lock);
  } else if (op == "unlock") {
    std::printf("%d\n", QVSUnlockSetup(arg(1).c_str(), id(2)));
  } else if (op == "enable") {
    std::printf("%d\n", QVSEnableConfiguring(arg(1).c_str(), id(2)));
  } else if (op == "disable") {
    std::printf("%d\n", QVSDisableConfiguring(arg(1).c_str(), id(2)));
  } else if (op == "finish") {
    std::printf("%d\n", QVSFinishedConfiguring(arg(1).c_str()));
  } else if (op == "save") {
    std::printf("%d\n", QVSSaveSetup(arg(1).c_str(), arg(2).c_str(), id(3)));
  } else if (op == "summary") {
    int16_t count = 0;
    auto *list = static_cast<SetupChannel *>(QVSGetSetupSummary(arg(1).c_str(), &count));
    // With a list the line starts with 0; without one it starts with whatever the call left in
    // count.
    std::printf("%d", list ? 0 : count);
    // Channels print in REF form: kind A, device 3, channel 102 gives "A:30102:name".
    for (int i = 0; list && i < count; ++i)
      std::printf(" %c:%d%04d:%s", list[i].kind, list[i].device, list[i].channel, list[i].name);
    std::printf("\n");
    QVSFreeMemory(list);
  } else if (op == "list") {
    int16_t count = 0;
    auto *list = static_cast<LoadedSetupInfo *>(QVSGetLoadedSetupList(&count));
    std::printf("%d", list ? 0 : count);
    for (int i = 0; list && i < count; ++i)
      std::printf(" %s", list[i].name);
    std::printf("\n");
    QVSFreeMemory(list);
  } else if (op == "describe") {
    char text[81];
    int16_t rc = QVSGetSetupDescription(arg(1).c_str(), text, sizeof text);
    // On any code but 0 only the code is printed, not the buffer.
    std::printf("%d %s\n", rc, rc == 0 ? text : "");
  } else if (op == "partition") {
    // Any argument other than on releases partitioning mode.
    std::printf("%d\n", arg(1) == "on" ? QVSRequestPartitioningMode() : QVSReleasePartitioningMode());
  } else if (op == "unload") {
    std::printf("%d\n", QVSModifyLoadedSetupList(arg(1).c_str(), QVS_REMOVE));
  } else if (op == "add") {
    SetupChannel e = entryFor(arg(2), arg(3).empty() ? 'A' : arg(3)[0], arg(4));
    std::printf("%d\n", QVSModifySetupSummary(arg(1).c_str(), &e, QVS_ADD));
  } else if (op == "remove") {
    SetupChannel e = entryFor(arg(2), 'A', "");
    std::printf("%d\n", QVSModifySetupSummary(arg(1).c_str(), &e, QVS_REMOVE));
  } else if (op == "monitor") {
    // Appending "0000" turns DEVICE into a REF with channel 0, so "3" becomes 30000; the device
    // and channel the call leaves in e are printed back in REF form.
    SetupChannel e = entryFor(arg(2) + "0000", 'N', arg(3));
    std::snprintf(e.units, sizeof e.units, "%s", arg(4).c_str());
    int16_t rc = QVSRequestMonitorChannel(arg(1).c_str(), &e);
    std::printf("%d %d%04d\n", rc, e.device, e.channel);
  } else if (op == "release") {
    SetupChannel e = entryFor(arg(2), 'N', "");
    std::printf("%d\n", QVSReleaseMonitorChannel(arg(1).c_str(), &e));
  } else if (op == "locks") {
    int16_t count = 0;
    auto *list = static_cast<SetupLockInfo *>(QVSGetLockList(&count));
    std::printf("%d", list ? 0 : count);
    for (int i = 0; list && i < count; ++i)
      std::printf(" %s:%d:%d:%s", list[i].name, list[i].lockId, list[i].holder, list[i].alive ? "alive" : "dead");
    std::printf("\n");
    QVSFreeMemory(list);
  } else if (op == "unlock-dead") {
    int16_t freed = 0;
    // Without NAME a null pointer is passed rather than an empty string.
    int16_t rc = QVSUnlockDeadHolders(a.size() > 1 ? arg(1).c_str() : nullptr, &freed);
    std::printf("%d %d\n", rc, freed);
  } else if (op == "locktest") {
    // A missing or non-numeric ROUNDS reads as 0, so nothing runs and 0 is printed.
    int failures = 0, rounds = std::atoi(arg(2).c_str());
    for (int i = 0; i < rounds; ++i) {
      int16_t lock = 0;
      // A round fails when the load does not report QVS_LOADED or the unlock returns nonzero;
      // short-circuiting skips the unlock when the load fails.
      if (QVSLoadAndLockSetup(arg(1).c_str(), name, &lock) != QVS_LOADED || QVSUnlockSetup(name, lock) != 0)
        ++failures;
    }
    std::printf("%d\n", failures);
  } else {
    std::fprintf(stderr, "qvs: unknown operation %s (qvs --help lists them)\n", op.c_str());
    // The nonzero return makes main stop, so operations after an unknown one are not run.
    return 2;
  }
  return 0;
}

constexpr const char *kHelp =
    "usage: qvs OPERATION [ARG ...] [-- OPERATION [ARG ...] ...]\n"
    "Runs setup-library operations in order, in one process; each prints one line that\n"
    "starts with its result code (0 or the library's code).\n"
    "\n"
    "Operations:\n"
    "  load FILE [configure]        load a setup file (configure: load it for configuring)\n"
    "  lockload FILE                load a setup and lock it; prints the name and the lock id\n"
    "                               (the lock stays held after qvs ends)\n"
    "  unlock NAME ID               release lock ID of a setup\n"
    "  enable NAME ID               allow configuring of a locked setup\n"
    "  disable NAME ID              stop configuring\n"
    "  finish NAME                  end configuring\n"
    "  save NAME FILE MODE          save a loaded setup to FILE\n"
    "  summary NAME                 list the setup's channels as KIND:CHANNEL:NAME\n"
    "  list                         list the loaded setups\n"
    "  describe NAME                print the setup's description\n"
    "  partition on|off             request or release partitioning mode\n"
    "  unload NAME                  remove a setup from the table of loaded setups\n"
    "  add NAME REF KIND [CHNAME]   add channel REF (e.g. 30102) of kind KIND to the summary\n"
    "  remove NAME REF              remove channel REF from the summary\n"
    "  monitor NAME DEVICE CHNAME [UNITS]  allocate a monitor channel on DEVICE\n"
    "  release NAME REF             release monitor channel REF\n"
    "  locks                        every lock held: NAME:ID:PID:alive or NAME:ID:PID:dead\n"
    "  unlock-dead [NAME]           free the locks whose holder has ended; prints their number\n"
    "  locktest FILE ROUNDS         lockload and unlock ROUNDS times; prints the failures\n"
    "\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Exit status: 0 every operation ran (whatever codes they printed); 2 usage error or\n"
    "unknown operation (the operations after it are not run).\n";

} // namespace

int main(int argc, char **argv) {
  if (auto rc = qvl::answerInfoRequest(argc, argv, "qvs", kHelp))
    return *rc;
  if (argc < 2) {
    // With no arguments the help goes to standard error, with the usage status.
    std::fputs(kHelp, stderr);
    return 2;
  }
  // -h is recognised only as the first argument; anywhere else it is taken as an operation or an
  // argument.
  if (std::strcmp(argv[1], "-h") == 0) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  std::vector<std::string> op;
  // The loop runs one past the last argument so the final operation runs as if followed by --;
  // "qvs list -- locks" runs list, then locks, and empty groups from repeated -- are skipped.
  for (int i = 1; i <= argc; ++i) {
    if (i == argc || std::strcmp(argv[i], "--") == 0) {
      // Only an unknown operation fails here; the result codes the operations print never change
      // the exit status.
      if (!op.empty() && run(op) != 0)
        return 2;
      op.clear();
    } else {
      op.emplace_back(argv[i]);
    }
  }
  return 0;
}
