// What every program says about itself: --help and --version, answered the same way.
#pragma once

#include <optional>

namespace qvl {

// The version of the whole suite, set in one place by the build ("1.0.0").
const char *projectVersion();

// Prints "NAME (QVL for Linux) VERSION" on standard output; returns the exit code, 0
// (1 if standard output cannot be written).
int printVersion(const char *name);

// When the first argument is --help or --version, prints `help` (the whole help text)
// or the version on standard output and returns the exit code as printVersion does.
// Otherwise returns nothing and prints nothing.
std::optional<int> answerInfoRequest(int argc, char **argv, const char *name, const char *help);

} // namespace qvl
