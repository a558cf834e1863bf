// termios2 lives in a header that cannot share a file with <termios.h>; these helpers
// read what the tests need from it.
#pragma once

#include <cstdint>

namespace qvl::comm::test {

// The output rate a tty is set to, exactly (also rates off the standard list); 0 on error.
uint32_t outputBaud(int fd);

} // namespace qvl::comm::test
