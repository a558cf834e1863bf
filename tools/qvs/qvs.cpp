// qvs OPERATION [ARG ...] [-- OPERATION ...]
//
// The setup library from the command line: each operation prints one line, its result
// code first (the operations are listed in kUsage below).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qvl/qvslib.h"

namespace {

constexpr const char *kUsage =
    "usage: qvs OPERATION [ARG ...] [-- OPERATION ...]\n"
    "Each operation prints one line, its result code first; -- chains operations in one process.\n"
    "  load FILE [configure]        lockload FILE (the lock stays held after qvs ends)\n"
    "  unlock NAME ID               enable NAME ID            disable NAME ID\n"
    "  finish NAME                  save NAME FILE MODE       summary NAME\n"
    "  list                         describe NAME             partition on|off\n"
    "  unload NAME                  add NAME REF KIND [NAME]  remove NAME REF\n"
    "  monitor NAME DEVICE CHANNELNAME [UNITS]                release NAME REF\n"
    "  locks                        every lock held: NAME:ID:PID:alive or NAME:ID:PID:dead\n"
    "  unlock-dead [NAME]           frees the locks whose holder has ended; prints their number\n"
    "  locktest FILE ROUNDS         lockload and unlock ROUNDS times; prints the failures\n";

SetupChannel entryFor(const std::string &ref, char kind, const std::string &name) {
  SetupChannel e{};
  long value = std::strtol(ref.c_str(), nullptr, 10);
  e.device = static_cast<int16_t>(value / 10000);
  e.channel = static_cast<int16_t>(value % 10000);
  e.kind = kind;
  std::snprintf(e.name, sizeof e.name, "%s", name.c_str());
  e.enabled = 1;
  return e;
}

int run(const std::vector<std::string> &a) {
  auto arg = [&](size_t i) { return i < a.size() ? a[i] : std::string(); };
  auto id = [&](size_t i) { return static_cast<int16_t>(std::atoi(arg(i).c_str())); };
  const std::string &op = a[0];
  char name[13] = "";
  if (op == "load") {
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
    std::printf("%d", list ? 0 : count);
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
    std::printf("%d %s\n", rc, rc == 0 ? text : "");
  } else if (op == "partition") {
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
    int16_t rc = QVSUnlockDeadHolders(a.size() > 1 ? arg(1).c_str() : nullptr, &freed);
    std::printf("%d %d\n", rc, freed);
  } else if (op == "locktest") {
    int failures = 0, rounds = std::atoi(arg(2).c_str());
    for (int i = 0; i < rounds; ++i) {
      int16_t lock = 0;
      if (QVSLoadAndLockSetup(arg(1).c_str(), name, &lock) != QVS_LOADED || QVSUnlockSetup(name, lock) != 0)
        ++failures;
    }
    std::printf("%d\n", failures);
  } else {
    std::fprintf(stderr, "qvs: unknown operation %s\n%s", op.c_str(), kUsage);
    return 2;
  }
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    char version[8];
    QVSLibVersion(version, sizeof version);
    std::printf("qvs %s\n", version);
    return 0;
  }
  std::vector<std::string> op;
  for (int i = 1; i <= argc; ++i) {
    if (i == argc || std::strcmp(argv[i], "--") == 0) {
      if (!op.empty() && run(op) != 0)
        return 2;
      op.clear();
    } else {
      op.emplace_back(argv[i]);
    }
  }
  return 0;
}
