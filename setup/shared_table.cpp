#include "setup/shared_table.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qvl::setup {

namespace {
constexpr uint32_t kMagic = 0x51565331; // "QVS1"
} // namespace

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
  std::atomic_thread_fence(std::memory_order_release);
  __atomic_store_n(&t.ready, 1u, __ATOMIC_RELEASE);
}

SharedMemory::SharedMemory() {
  const char *named = std::getenv("QVL_SETUP_SHM");
  name_ = named && *named == '/' ? named : "/qvslib-" + std::to_string(::getuid());
  bool creator = true;
  int fd = ::shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    creator = false;
    fd = ::shm_open(name_.c_str(), O_RDWR | O_CLOEXEC, 0600);
  }
  if (fd < 0)
    return;
  struct stat st {};
  // Another process's table must be ours alone: refuse one that others can reach.
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    return;
  }
  if (creator && ::ftruncate(fd, sizeof(SharedTable)) != 0) {
    ::close(fd);
    ::shm_unlink(name_.c_str());
    return;
  }
  // The creator may still be sizing the object: wait (bounded) for its full size.
  for (int i = 0; !creator && i < 500; ++i) {
    if (::fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= sizeof(SharedTable))
      break;
    ::poll(nullptr, 0, 2);
  }
  void *p = ::mmap(nullptr, sizeof(SharedTable), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED)
    return;
  table_ = static_cast<SharedTable *>(p);
  if (creator) {
    initialiseTable(*table_);
    return;
  }
  for (int i = 0; i < 500 && __atomic_load_n(&table_->ready, __ATOMIC_ACQUIRE) == 0; ++i)
    ::poll(nullptr, 0, 2);
  if (table_->ready == 0 || table_->magic != kMagic) {
    ::munmap(table_, sizeof(SharedTable));
    table_ = nullptr;
  }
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
