// What a caller may do. Each role includes the ones below it:
//   viewer   reads, event streams, trends, metrics, the alarm list and journal;
//   operator also writes, acknowledges and shelves alarms;
//   engineer also the command console (DEFINE goes through it) and the audit trail.
#pragma once

#include <optional>
#include <string_view>

namespace qvl::web {

enum class Role { kViewer, kOperator, kEngineer };

// "viewer", "operator" or "engineer".
const char *roleName(Role role);

// The role of one of those names (in lower case, as the token file holds them).
std::optional<Role> parseRole(std::string_view name);

// Whether reading (the API's reads, event streams, /metrics) needs a token: Open lets
// whoever reaches the address read; Token asks a token of any role. The page's own
// files are open either way.
enum class Readers { kOpen, kToken };

// A role at least as strong as minimum.
inline bool covers(Role role, Role minimum) { return static_cast<int>(role) >= static_cast<int>(minimum); }

} // namespace qvl::web
