// The setup library's operations on the shared table, for one process: each call runs
// with the table's lock held (the exported layer takes it). The process keeps its own
// channel list per row, valid while the row's generation has not moved on.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "qvl/qvslib.h"
#include "setup/router_access.h"
#include "setup/shared_table.h"

namespace qvl::setup {

class Library {
public:
  Library(SharedTable &table, RouterAccess &router) : t_(table), router_(router) {}

  int16_t load(const std::string &fileSpec, std::string &name, bool forConfiguring);
  int16_t save(const std::string &name, const std::string &fileSpec, int16_t mode);
  int16_t loadAndLock(const std::string &fileSpec, std::string &name, int16_t &lockId);
  int16_t unlock(const std::string &name, int16_t lockId);
  int16_t enableConfiguring(const std::string &name, int16_t lockId);
  int16_t disableConfiguring(const std::string &name, int16_t lockId);
  int16_t finishedConfiguring(const std::string &name);
  int16_t requestPartitioning();
  int16_t releasePartitioning();
  int16_t modifyLoadedList(const std::string &name, int16_t operation);
  int16_t modifySummary(const std::string &name, const SetupChannel &entry, int16_t operation);
  int16_t requestMonitorChannel(const std::string &name, SetupChannel &entry);
  int16_t releaseMonitorChannel(const std::string &name, const SetupChannel &entry);

  std::vector<LoadedSetupInfo> loadedList();
  // Every lock held, with its holder and whether the holder still runs.
  std::vector<SetupLockInfo> locks();
  // Frees the locks of ended holders on the named setup (every setup when name is
  // empty); their number in freed. 0 or 59.
  int16_t unlockDeadHolders(const std::string &name, int &freed);
  // The setup's channels; code 0, 59 or 55.
  int16_t summary(const std::string &name, std::vector<SetupChannel> &out);
  int16_t description(const std::string &name, std::string &out);
  int16_t modifyDescription(const std::string &name, const std::string &text);
  int16_t fileSpec(const std::string &name, std::string &out, size_t room);

  // The occupied module slots of a device, in slot order (the router interface is
  // open): 0, a router code, 29, or 56 when the device answers no module list.
  int16_t listModules(int16_t device, std::vector<client::Module> &modules);
  // Monitor channels on a device (the router interface is open).
  int16_t allocateMonitor(int16_t device, int16_t &channel);
  void releaseMonitor(int16_t device, int16_t channel);

private:
  struct Local {
    bool held = false;
    uint32_t generation = 0;
    std::vector<SetupChannel> channels;
    int16_t readFailure = 0; // why the ownership rule last could not read the list (its code)
  };

  int find(const std::string &name) const;
  // What a row is used for: its own state when it has one, else what its locks say.
  enum class RowUse { kUnused, kLocked, kAllowsConfiguring, kConfiguring, kToUnload };
  RowUse summaryOf(int row) const;
  bool inUse(int row) const { return summaryOf(row) != RowUse::kUnused; }
  bool holds(int row) const { return local_[row].held && local_[row].generation == t_.generation[row]; }
  void changed(int row); // the row's channel list changed in this process
  int16_t ensure(int row);
  int16_t rebuild(int row);
  int16_t unload(int row);
  void clearRow(int row); // the row free: no name, channels, states or holders
  int16_t takeRow(int &row);
  // Whether this process has the row's channel list: its own, or one read again from
  // the setup's file while the setup is as that file has it (not modified since it was
  // loaded or saved). A read that fails leaves its code in the row's readFailure.
  bool known(int row);
  // The ownership rule for a channel that row changing takes: ownerOf finds the in-use
  // row that owns it (one whose list holds it, or whose list this process cannot have;
  // -1 for none); mayTake tells whether that owner can give it up (0, 52 when locked,
  // 55 when this process cannot have its list, the read's code when its file or a
  // device failed it); owner applies the rule, unloading the owner.
  int ownerOf(int changing, int16_t device, int16_t channel);
  int16_t mayTake(int changing, int16_t device, int16_t channel);
  int16_t owner(int changing, int16_t device, int16_t channel);
  bool insert(int row, const SetupChannel &entry);
  int16_t defineLine(int16_t device, const std::string &line, std::vector<bool> &errorsRead);
  int16_t loadLines(int row, const std::vector<std::string> &lines);

  SharedTable &t_;
  RouterAccess &router_;
  std::array<Local, kRows> local_;
};

} // namespace qvl::setup
