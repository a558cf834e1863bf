/*
 * Answers --help and --version the same way for each program, printing on standard output.
 */
#include "platform/program_info.h"

#include <cstdio>
#include <cstring>

namespace qvl {

namespace {
// Flushing now makes a write error show in the exit code: 0 when all was written, 1 otherwise.
int flushed() { return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1; }
} // namespace

const char *projectVersion() { return QVL_VERSION; }

int printVersion(const char *name) {
  std::printf("%s (QVL for Linux) %s\n", name, projectVersion());
  return flushed();
}

std::optional<int> answerInfoRequest(int argc, char **argv, const char *name, const char *help) {
  if (argc < 2)
    return std::nullopt;
  // Only argv[1] is checked.
  if (std::strcmp(argv[1], "--version") == 0)
    return printVersion(name);
  if (std::strcmp(argv[1], "--help") != 0)
    return std::nullopt;
  std::fputs(help, stdout);
  return flushed();
}

} // namespace qvl
