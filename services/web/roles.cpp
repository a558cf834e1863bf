/*
 * Maps each Role to its lower-case name and back. parseRole matches exactly, so "Viewer" or an
 * unknown name gives nullopt.
 */
#include "services/web/roles.h"

namespace qvl::web {

const char *roleName(Role role) {
  switch (role) {
  case Role::kViewer: return "viewer";
  case Role::kOperator: return "operator";
  case Role::kEngineer: return "engineer";
  }
  return "viewer";
}

std::optional<Role> parseRole(std::string_view name) {
  for (Role r : {Role::kViewer, Role::kOperator, Role::kEngineer})
    if (name == roleName(r))
      return r;
  return std::nullopt;
}

} // namespace qvl::web
