// The exported setup library: checks arguments, takes the shared table's lock for the
// whole call, and hands the work to the process's Library.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qvl/qvslib.h"
#include "setup/library.h"
#include "setup/setup_file.h"

#include "platform/codes.h"

// Gives each exported function C linkage, so callers find it by its plain name, and default
// visibility, so it stays exported even where other symbols are hidden.
#define QVL_EXPORT extern "C" __attribute__((visibility("default")))

using namespace qvl::setup;

namespace {

// What the library holds in a process: the mapping of the shared table, the router,
// and the process's channel lists.
struct Process {
  SharedMemory memory;
  QvlRouter router;
  std::unique_ptr<Library> library;
  // Members are built in declaration order, so the mapping and the router exist before the Library
  // takes references to them. When the table cannot be mapped, library stays null and every locked
  // call answers 55.
  Process() {
    if (memory.table())
      library = std::make_unique<Library>(*memory.table(), router);
  }
};

Process &process() {
  // One Process per process, built on the first exported call and kept until the process ends.
  static Process p;
  return p;
}

// Runs fn with the table locked; 55 when the table could not be mapped.
template <typename Fn> int16_t locked(Fn fn) {
  Process &p = process();
  // Checked before any lock is taken, since there is no table to lock.
  if (!p.library)
    return QVS_NO_MEMORY;
  // The lock is held while fn runs and is released when this function returns, so the whole
  // library call sees one consistent table.
  TableLock lock(*p.memory.table());
  return fn(*p.library);
}

// A null pointer becomes the empty text. For QVSUnlockDeadHolders, a null name therefore means
// every setup.
std::string text(const char *s) { return s ? std::string(s) : std::string(); }

void copyOut(const std::string &from, char *to, size_t room) {
  if (to == nullptr || room == 0)
    return;
  // Truncates to room - 1 characters and always ends with a terminator. For example, "ABCDEF" with
  // room 4 leaves "ABC".
  size_t n = std::min(from.size(), room - 1);
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

// A list as a block the caller frees, and its size in count: null with 0 when empty,
// null with 55 when the call or the memory failed.
template <typename T> void *handOut(const std::vector<T> &list, int16_t rc, int16_t *count) {
  void *block = list.empty() ? nullptr : std::calloc(list.size(), sizeof(T));
  if (block != nullptr)
    std::memcpy(block, list.data(), list.size() * sizeof(T));
  if (count != nullptr)
    *count = rc != 0 || (!list.empty() && block == nullptr) ? QVS_NO_MEMORY : static_cast<int16_t>(list.size());
  return block;
}

} // namespace

QVL_EXPORT int16_t QVSLoadSetup(const char *file_spec, char *name, int16_t for_configuring) {
  if (file_spec == nullptr)
    return QVS_FILE_ERROR;
  return locked([&](Library &l) {
    std::string setup;
    int16_t rc = l.load(file_spec, setup, for_configuring != 0);
    // The name is copied even when the load fails. The caller's buffer must hold kNameMax + 1
    // bytes.
    copyOut(setup, name, kNameMax + 1);
    return rc;
  });
}

QVL_EXPORT int16_t QVSSaveSetup(const char *name, const char *file_spec, int16_t mode) {
  if (file_spec == nullptr)
    return QVS_FILE_ERROR;
  return locked([&](Library &l) { return l.save(text(name), file_spec, mode); });
}

QVL_EXPORT int32_t QVSLibVersion(char *buffer, int16_t size) {
  if (buffer != nullptr && size > 0)
    copyOut(kVersion, buffer, static_cast<size_t>(size));
  // The number is the first character of the version text read as a digit, so a text starting with
  // '2' gives 2.
  return kVersion[0] - '0';
}

QVL_EXPORT void *QVSGetLoadedSetupList(int16_t *count) {
  std::vector<LoadedSetupInfo> list;
  int16_t rc = locked([&](Library &l) {
    list = l.loadedList();
    return int16_t{0};
  });
  return handOut(list, rc, count);
}

QVL_EXPORT void *QVSGetSetupSummary(const char *name, int16_t *count) {
  std::vector<SetupChannel> list;
  int16_t rc = locked([&](Library &l) { return l.summary(text(name), list); });
  // Unlike handOut, memory is asked for only on success, and the call's own code is passed through
  // as the count.
  void *block = rc == 0 && !list.empty() ? std::calloc(list.size(), sizeof(SetupChannel)) : nullptr;
  if (block != nullptr)
    std::memcpy(block, list.data(), list.size() * sizeof(SetupChannel));
  if (count != nullptr)
    *count = rc != 0 ? rc : list.empty() ? 0 : block == nullptr ? QVS_NO_MEMORY : static_cast<int16_t>(list.size());
  return block;
}

// Every block handed out by the list functions comes from calloc and must be freed here.
QVL_EXPORT void QVSFreeMemory(void *block) { std::free(block); }

QVL_EXPORT int16_t QVSGetSetupDescription(const char *name, char *buffer, int16_t size) {
  return locked([&](Library &l) {
    std::string d;
    int16_t rc = l.description(text(name), d);
    // A failed lookup or a non-positive size leaves the caller's buffer untouched.
    if (rc == 0 && size > 0)
      copyOut(d, buffer, static_cast<size_t>(size));
    return rc;
  });
}

QVL_EXPORT int16_t QVSModifySetupDescription(const char *name, const char *description) {
  return locked([&](Library &l) { return l.modifyDescription(text(name), text(description)); });
}

QVL_EXPORT int16_t QVSGetSetupFileSpec(const char *name, char *buffer, int16_t size) {
  return locked([&](Library &l) {
    std::string spec;
    int16_t rc = l.fileSpec(text(name), spec, size > 0 ? static_cast<size_t>(size) : 0);
    // The spec is copied both on 0 and on QVS_REREAD, so the caller gets it whichever of the two
    // codes fileSpec returns.
    if ((rc == 0 || rc == QVS_REREAD) && buffer != nullptr)
      copyOut(spec, buffer, static_cast<size_t>(size));
    return rc;
  });
}

QVL_EXPORT int16_t QVSLoadAndLockSetup(const char *file_spec, char *name, int16_t *lock_id) {
  if (file_spec == nullptr)
    return QVS_FILE_ERROR;
  return locked([&](Library &l) {
    std::string setup;
    int16_t id = 0;
    int16_t rc = l.loadAndLock(file_spec, setup, id);
    copyOut(setup, name, kNameMax + 1);
    // The caller's lock id is written only when the setup was loaded and locked. Every other
    // outcome leaves it as it was.
    if (lock_id != nullptr && rc == QVS_LOADED)
      *lock_id = id;
    return rc;
  });
}

QVL_EXPORT int16_t QVSUnlockSetup(const char *name, int16_t lock_id) {
  return locked([&](Library &l) { return l.unlock(text(name), lock_id); });
}

QVL_EXPORT int16_t QVSEnableConfiguring(const char *name, int16_t lock_id) {
  return locked([&](Library &l) { return l.enableConfiguring(text(name), lock_id); });
}

QVL_EXPORT int16_t QVSDisableConfiguring(const char *name, int16_t lock_id) {
  return locked([&](Library &l) { return l.disableConfiguring(text(name), lock_id); });
}

QVL_EXPORT int16_t QVSFinishedConfiguring(const char *name) {
  return locked([&](Library &l) { return l.finishedConfiguring(text(name)); });
}

QVL_EXPORT int16_t QVSRequestPartitioningMode(void) {
  return locked([](Library &l) { return l.requestPartitioning(); });
}

QVL_EXPORT int16_t QVSReleasePartitioningMode(void) {
  return locked([](Library &l) { return l.releasePartitioning(); });
}

QVL_EXPORT int16_t QVSModifyLoadedSetupList(const char *name, int16_t operation) {
  return locked([&](Library &l) { return l.modifyLoadedList(text(name), operation); });
}

QVL_EXPORT int16_t QVSModifySetupSummary(const char *name, const SetupChannel *entry, int16_t operation) {
  // A null entry is refused before the table is locked.
  if (entry == nullptr)
    return QVS_UNKNOWN_OPERATION;
  return locked([&](Library &l) { return l.modifySummary(text(name), *entry, operation); });
}

QVL_EXPORT int16_t QVSRequestMonitorChannel(const char *name, SetupChannel *entry) {
  if (entry == nullptr)
    return QVS_UNKNOWN_OPERATION;
  return locked([&](Library &l) { return l.requestMonitorChannel(text(name), *entry); });
}

QVL_EXPORT int16_t QVSReleaseMonitorChannel(const char *name, const SetupChannel *entry) {
  if (entry == nullptr)
    return QVS_UNKNOWN_OPERATION;
  return locked([&](Library &l) { return l.releaseMonitorChannel(text(name), *entry); });
}

QVL_EXPORT void *QVSGetLockList(int16_t *count) {
  std::vector<SetupLockInfo> list;
  int16_t rc = locked([&](Library &l) {
    list = l.locks();
    return int16_t{0};
  });
  return handOut(list, rc, count);
}

QVL_EXPORT int16_t QVSUnlockDeadHolders(const char *name, int16_t *freed) {
  int n = 0;
  int16_t rc = locked([&](Library &l) { return l.unlockDeadHolders(text(name), n); });
  // freed is written even when the table could not be mapped, and then it is 0.
  if (freed != nullptr)
    *freed = static_cast<int16_t>(n);
  return rc;
}

// Ties each exported code to the library's code table when compiling, so a mismatch stops the
// build rather than giving QVSErrorText a wrong text.
static_assert(QVS_NO_REPLY_IN_TIME == qvl::codes::setup::kNoReplyInTime && QVS_PARTITIONING == qvl::codes::setup::kPartitioning &&
              QVS_CONFIGURING == qvl::codes::setup::kConfiguring && QVS_LOCKED == qvl::codes::setup::kLocked &&
              QVS_FILE_ERROR == qvl::codes::setup::kFileError && QVS_NO_MEMORY == qvl::codes::setup::kNoMemory &&
              QVS_DEVICE_ERROR == qvl::codes::setup::kDeviceError && QVS_ALREADY_LOADED == qvl::codes::setup::kAlreadyLoaded &&
              QVS_LOADED == qvl::codes::setup::kLoaded && QVS_UNKNOWN_SETUP == qvl::codes::setup::kUnknownSetup &&
              QVS_FILE_EXISTS == qvl::codes::setup::kFileExists && QVS_CANNOT_CREATE == qvl::codes::setup::kCannotCreate &&
              QVS_WRITE_ERROR == qvl::codes::setup::kWriteError && QVS_NO_SHOW_REPLY == qvl::codes::setup::kNoShowReply &&
              QVS_NOT_PARTITIONING == qvl::codes::setup::kNotPartitioning &&
              QVS_UNKNOWN_OPERATION == qvl::codes::setup::kUnknownOperation &&
              QVS_NOT_CONFIGURING == qvl::codes::setup::kNotConfiguring && QVS_NOT_IN_SETUP == qvl::codes::setup::kNotInSetup &&
              QVS_ALREADY_IN_SETUP == qvl::codes::setup::kAlreadyInSetup && QVS_NO_ROOM == qvl::codes::setup::kNoRoom &&
              QVS_NOT_HELD == qvl::codes::setup::kNotHeld && QVS_REREAD == qvl::codes::setup::kReread &&
              QVS_BUFFER_TOO_SMALL == qvl::codes::setup::kBufferTooSmall &&
              QVS_NO_MONITOR_ROOM == qvl::codes::setup::kNoMonitorRoom);

// The library's codes first; the router's and the devices' codes pass through it unchanged.
QVL_EXPORT const char *QVSErrorText(int16_t code) {
  using qvl::codes::Family;
  // The first family with a text for the code wins, so a number used by more than one family gets
  // the setup library's text.
  for (Family f : {Family::Setup, Family::Route, Family::Outcome})
    if (const char *t = qvl::codes::text(f, code))
      return t;
  // No family knows the code, so the setup family's text for an unknown code is given.
  return qvl::codes::textOrUnknown(Family::Setup, code);
}
