// The processes that hold setup locks: who the calling process is, and whether a
// recorded holder still runs.
#pragma once

#include "setup/shared_table.h"

namespace qvl::setup {

// The calling process as a lock holder.
LockHolder currentProcess();

// True while the holder's process runs: a process with its id exists, has not ended
// (a process that ended but was not yet collected by its parent has), and started when
// the holder did, so a later process given the same id is not taken for it.
bool holderAlive(const LockHolder &holder);

} // namespace qvl::setup
