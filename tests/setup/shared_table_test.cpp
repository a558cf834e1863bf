// The shared table across processes: one mapping seen by all, the lock keeping their
// changes whole, and a process that dies holding the lock not wedging the others.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "setup/shared_table.h"

namespace {

using namespace qvl::setup;

class Shared : public ::testing::Test {
protected:
  Shared() : name("/qvslib-unit-" + std::to_string(::getpid())) { ::setenv("QVL_SETUP_SHM", name.c_str(), 1); }
  ~Shared() override { ::shm_unlink(name.c_str()); }
  std::string name;
};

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

} // namespace
