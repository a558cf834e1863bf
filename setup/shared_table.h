// The table of loaded setups that every process of a user shares: POSIX shared memory
// (/qvslib-<uid>, mode 0600), made whole by the first process that finds it missing or
// half-made, guarded by a process-shared robust mutex so that concurrent calls cannot
// corrupt it and a process that dies holding the lock does not wedge the others.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>

namespace qvl::setup {

constexpr int kRows = 10;
constexpr int kLockIds = 9;
constexpr int kMonitorDevices = 32;
constexpr int kMonitorModules = 10;
constexpr size_t kNameMax = 12;
constexpr size_t kDescriptionMax = 80;
constexpr size_t kFileSpecMax = 259;

struct SetupRecord {
  char name[kNameMax + 1];
  char description[kDescriptionMax + 1];
  int16_t count;
  char fileSpec[kFileSpecMax + 1];
  int16_t modified;
};

struct MonitorAllocation {
  int16_t firstModule; // -1 until the device was examined
  uint32_t modules;    // bit m: module first + m is one of ours
  uint32_t channels[kMonitorModules];
};

// A setup's own state, kept beside the states of its locks.
enum class SetupState : uint8_t {
  kNone = 0,        // none of its own: its locks tell whether it is in use
  kConfiguring = 4, // being configured
  kToUnload = 5,    // configured while nobody used it: the next row taken unloads it
};

// The state of one lock id on a setup, as QVSGetLockList reports it.
enum class LockState : uint8_t {
  kFree = 0,
  kLocked = 1,
  kAllowsConfiguring = 2, // the holder allows the setup to be configured
  kReconfigured = 3,      // configured meanwhile: the holder must read it again
};

// The states of one row: the setup's, then those of lock ids 1 to kLockIds.
struct RowStates {
  SetupState setup;
  LockState locks[kLockIds];

  LockState &lock(int id) { return locks[id - 1]; }
  LockState lock(int id) const { return locks[id - 1]; }
  bool anyLock() const {
    for (LockState l : locks)
      if (l != LockState::kFree)
        return true;
    return false;
  }
};
static_assert(sizeof(RowStates) == kLockIds + 1, "the table's layout keeps one byte per state");

// The process that holds a lock: its id and its start time (clock ticks after boot),
// which tells it apart from a later process that was given the same id.
struct LockHolder {
  int32_t pid;
  uint64_t started;
};

struct SharedTable {
  uint32_t magic;
  uint32_t ready;
  pthread_mutex_t lock;
  int16_t partitioning;
  SetupRecord rows[kRows];
  RowStates states[kRows];
  MonitorAllocation allocations[kMonitorDevices];
  // Bumped whenever a row's channel list changes, so that a process knows when the
  // list it holds for the row is out of date.
  uint32_t generation[kRows];
  LockHolder holders[kRows][kLockIds + 1]; // [id] for lock ids 1..9
};

// Whether a mapped table is complete: initialised to the end by a process of this
// layout.
bool tableWhole(const SharedTable &table);

// Puts a table to its first state: empty rows, monitor allocation records at -1, the
// lock initialised as process-shared and robust.
void initialiseTable(SharedTable &table);

// The mapping of the shared table in this process.
class SharedMemory {
public:
  // Maps the table named by QVL_SETUP_SHM, else /qvslib-<uid>, creating it, or
  // repairing one that a process left half-made when it died creating it. A whole
  // table is never initialised again. table() is null when the table cannot be had
  // (another user's, open to others, or a whole table of another layout).
  SharedMemory();
  ~SharedMemory();
  SharedTable *table() const { return table_; }
  const std::string &name() const { return name_; }

private:
  std::string name_;
  SharedTable *table_ = nullptr;
};

// Holds the table's lock for a scope (recovering it from a process that died with it).
class TableLock {
public:
  explicit TableLock(SharedTable &table);
  ~TableLock();
  TableLock(const TableLock &) = delete;
  TableLock &operator=(const TableLock &) = delete;

private:
  SharedTable &table_;
};

} // namespace qvl::setup
