#include "setup/shared_table.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qvl::setup {

namespace {
constexpr uint32_t kMagic = 0x51565332; // "QVS2": the layout with lock holders

SharedTable *map(int fd) {
  void *p = ::mmap(nullptr, sizeof(SharedTable), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<SharedTable *>(p);
}

// Makes the object behind fd a whole table, unless it already is one. Runs under an
// exclusive flock on the object, which the kernel drops when its holder dies, so a
// process that dies half-way leaves the work to the next one and two processes never
// initialise the same table. Null when the table cannot be had.
SharedTable *makeWhole(int fd) {
  while (::flock(fd, LOCK_EX) != 0)
    if (errno != EINTR)
      return nullptr;
  SharedTable *table = nullptr;
  struct stat st {};
  // Sized first, so that no byte of the mapping lies beyond the object's end.
  if (::fstat(fd, &st) == 0 &&
      (static_cast<size_t>(st.st_size) >= sizeof(SharedTable) || ::ftruncate(fd, sizeof(SharedTable)) == 0))
    table = map(fd);
  if (table != nullptr && !tableWhole(*table)) {
    if (__atomic_load_n(&table->ready, __ATOMIC_ACQUIRE) != 0) {
      // Complete, but laid out by another version of the library: it may be in use,
      // so it is left alone.
      ::munmap(table, sizeof(SharedTable));
      table = nullptr;
    } else {
      initialiseTable(*table);
    }
  }
  ::flock(fd, LOCK_UN);
  return table;
}
} // namespace

bool tableWhole(const SharedTable &t) {
  return __atomic_load_n(&t.ready, __ATOMIC_ACQUIRE) == 1 && t.magic == kMagic;
}

void initialiseTable(SharedTable &t) {
  std::memset(&t, 0, sizeof t);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&t.lock, &attr);
  pthread_mutexattr_destroy(&attr);
  for (MonitorAllocation &a : t.allocations)
    a.firstModule = -1;
  t.magic = kMagic;
  __atomic_store_n(&t.ready, 1u, __ATOMIC_RELEASE);
}

SharedMemory::SharedMemory() {
  const char *named = std::getenv("QVL_SETUP_SHM");
  name_ = named && *named == '/' ? named : "/qvslib-" + std::to_string(::getuid());
  int fd = ::shm_open(name_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return;
  struct stat st {};
  // The table must be ours alone: refuse one that others own or can reach.
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    return;
  }
  // A whole table is used as it stands; anything else (new, empty, cut short, never
  // finished) is made whole first.
  if (static_cast<size_t>(st.st_size) >= sizeof(SharedTable)) {
    table_ = map(fd);
    if (table_ != nullptr && !tableWhole(*table_)) {
      ::munmap(table_, sizeof(SharedTable));
      table_ = nullptr;
    }
  }
  if (table_ == nullptr)
    table_ = makeWhole(fd);
  ::close(fd);
}

SharedMemory::~SharedMemory() {
  if (table_ != nullptr)
    ::munmap(table_, sizeof(SharedTable));
}

TableLock::TableLock(SharedTable &table) : table_(table) {
  if (pthread_mutex_lock(&table_.lock) == EOWNERDEAD)
    pthread_mutex_consistent(&table_.lock);
}

TableLock::~TableLock() { pthread_mutex_unlock(&table_.lock); }

} // namespace qvl::setup
