// Requests to the router itself rather than to a device: restart a device's program,
// reload QVL.INI. Used by qvl --restart and qvlconf --apply.
#pragma once

#include <cstdint>
#include <string>

namespace qvl::route {

// How long a tool waits for the router's answer: a restart waits for the old program to
// close and the new one to register, both bounded in the router.
constexpr int kControlAnswerMs = 120000;

struct ControlAnswer {
  int16_t status = 0; // 0, a router code, or QVL_ROUTE_UNREACHABLE / CONNECTION_LOST
  std::string text;   // the router's words, when it gave some
};

// Restarts device's program: answered once the new program has registered.
ControlAnswer requestRestart(const std::string &socketPath, int16_t device);
// Reloads QVL.INI: answered once the changed devices have been asked to close.
ControlAnswer requestReload(const std::string &socketPath);

} // namespace qvl::route
