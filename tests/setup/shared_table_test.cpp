// The shared table across processes: one mapping seen by all, the lock keeping their
// changes whole, a process that dies holding the lock not wedging the others, and a
// table left half-made by a process that died creating it made whole by the next.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "setup/shared_table.h"

namespace {

using namespace qvl::setup;

class Shared : public ::testing::Test {
protected:
  Shared() : name("/qvslib-unit-" + std::to_string(::getpid())) { ::setenv("QVL_SETUP_SHM", name.c_str(), 1); }
  ~Shared() override { ::shm_unlink(name.c_str()); }
  std::string name;
};

// Runs fn in a child process; its wait status (a crash shows as a signal).
template <typename Fn> int inChild(Fn fn) {
  pid_t child = ::fork();
  if (child == 0)
    ::_exit(fn());
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// What a process does with the table: map it, take its lock, change it.
int useTable() {
  SharedMemory memory;
  if (memory.table() == nullptr)
    return 1;
  TableLock lock(*memory.table());
  if (memory.table()->allocations[31].firstModule != -1)
    return 2;
  ++memory.table()->generation[0];
  return 0;
}

TEST_F(Shared, FirstProcessInitialisesAndOthersSeeTheSameTable) {
  SharedMemory first;
  ASSERT_NE(first.table(), nullptr);
  for (const MonitorAllocation &a : first.table()->allocations)
    EXPECT_EQ(a.firstModule, -1);
  first.table()->partitioning = 1;
  pid_t child = ::fork();
  if (child == 0) {
    SharedMemory second;
    ::_exit(second.table() != nullptr && second.table()->partitioning == 1 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Shared, TheLockKeepsEveryChangeOfEveryProcess) {
  SharedMemory memory;
  ASSERT_NE(memory.table(), nullptr);
  constexpr int kProcesses = 4, kRounds = 2000;
  for (int p = 0; p < kProcesses; ++p) {
    if (::fork() == 0) {
      SharedMemory mine;
      for (int i = 0; i < kRounds; ++i) {
        TableLock lock(*mine.table());
        uint32_t seen = mine.table()->generation[0];
        sched_yield(); // invite another process into the middle of the change
        mine.table()->generation[0] = seen + 1;
      }
      ::_exit(0);
    }
  }
  for (int p = 0; p < kProcesses; ++p)
    ::wait(nullptr);
  EXPECT_EQ(memory.table()->generation[0], static_cast<uint32_t>(kProcesses * kRounds));
}

TEST_F(Shared, AProcessThatDiesHoldingTheLockDoesNotWedgeTheOthers) {
  SharedMemory memory;
  ASSERT_NE(memory.table(), nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    SharedMemory mine;
    new TableLock(*mine.table()); // never released
    ::_exit(0);
  }
  ::waitpid(child, nullptr, 0);
  {
    TableLock lock(*memory.table()); // taken over from the dead owner
    memory.table()->partitioning = 1;
  }
  // The lock stays usable for everyone after the takeover.
  ASSERT_EQ(pthread_mutex_trylock(&memory.table()->lock), 0);
  pthread_mutex_unlock(&memory.table()->lock);
}

TEST_F(Shared, AHalfMadeTableIsMadeWholeByTheNextProcess) {
  // What a creator that died part-way leaves behind.
  struct {
    const char *what;
    size_t size;
    bool magicWritten; // died after writing the magic, before marking the table ready
  } cases[] = {
      {"an empty object", 0, false},
      {"half the size", sizeof(SharedTable) / 2, false},
      {"full size, all zeros", sizeof(SharedTable), false},
      {"full size, never marked ready", sizeof(SharedTable), true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ::shm_unlink(name.c_str());
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.size)), 0);
    if (c.magicWritten) {
      void *p = ::mmap(nullptr, sizeof(SharedTable), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      ASSERT_NE(p, MAP_FAILED);
      initialiseTable(*static_cast<SharedTable *>(p));
      static_cast<SharedTable *>(p)->ready = 0;
      ::munmap(p, sizeof(SharedTable));
    }
    ::close(fd);
    EXPECT_TRUE(exitedWith(inChild(useTable), 0));
    EXPECT_TRUE(exitedWith(inChild(useTable), 0)); // and the next one keeps what the first did
    SharedMemory memory;
    ASSERT_NE(memory.table(), nullptr);
    EXPECT_EQ(memory.table()->generation[0], 2u);
  }
}

TEST_F(Shared, ProcessesRacingToCreateTheTableMakeItOnce) {
  constexpr int kProcesses = 4, kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    ::shm_unlink(name.c_str());
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
      pid_t child = ::fork();
      if (child == 0) {
        ::close(gate[1]);
        char byte;
        (void)::read(gate[0], &byte, 1); // all start together when the gate closes
        ::_exit(useTable());
      }
      children.push_back(child);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t child : children) {
      int status = 0;
      ::waitpid(child, &status, 0);
      EXPECT_TRUE(exitedWith(status, 0)) << "round " << round;
    }
    SharedMemory memory;
    ASSERT_NE(memory.table(), nullptr);
    // A table initialised again after another process used it would have lost changes.
    ASSERT_EQ(memory.table()->generation[0], static_cast<uint32_t>(kProcesses)) << "round " << round;
  }
}

TEST_F(Shared, AWholeTableIsNeverInitialisedAgain) {
  // In use: a live process holds its lock while another process maps it.
  int held[2], release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    SharedMemory mine;
    TableLock lock(*mine.table());
    mine.table()->partitioning = 1;
    (void)::write(held[1], "h", 1);
    char byte;
    (void)::read(release[0], &byte, 1);
    ::_exit(0);
  }
  char byte;
  ASSERT_EQ(::read(held[0], &byte, 1), 1);
  EXPECT_TRUE(exitedWith(inChild([] {
                           SharedMemory other;
                           if (other.table() == nullptr || other.table()->partitioning != 1)
                             return 1;
                           return pthread_mutex_trylock(&other.table()->lock) == EBUSY ? 0 : 2;
                         }),
                         0));
  (void)::write(release[1], "r", 1);
  ::waitpid(holder, nullptr, 0);
  // Whole, but nobody has it mapped: kept as it is.
  SharedMemory later;
  ASSERT_NE(later.table(), nullptr);
  EXPECT_EQ(later.table()->partitioning, 1);
  // Whole, but of another layout: left alone, and not used.
  later.table()->magic ^= 1;
  EXPECT_EQ(SharedMemory().table(), nullptr);
  EXPECT_EQ(later.table()->partitioning, 1);
  later.table()->magic ^= 1;
  EXPECT_NE(SharedMemory().table(), nullptr);
}

} // namespace
