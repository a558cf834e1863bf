/*
 * Looks up code texts by scanning kTable linearly for a row that matches both family and code,
 * where the first match wins. It also maps each family to and from its lowercase name through
 * kFamilyNames, whose order follows the Family enum.
 */
#include "platform/codes.h"

#include <cstring>
#include <iterator>

namespace qvl::codes {

namespace {
constexpr const char *kFamilyNames[] = {"outcome", "route", "setup", "comm", "parse", "gpib", "engine", "client"};
// Equal lengths keep familyName's index in range and make familyNamed's cast yield a declared
// Family.
static_assert(std::size(kFamilyNames) == static_cast<size_t>(Family::Client) + 1, "a name for every family");
} // namespace

const char *text(Family family, int32_t code) {
  for (const Entry &e : kTable)
    if (e.family == family && e.code == code)
      return e.text;
  return nullptr;
}

const char *textOrUnknown(Family family, int32_t code) {
  const char *t = text(family, code);
  return t ? t : "unknown code";
}

bool familyNamed(const char *name, Family &out) {
  for (size_t i = 0; i < std::size(kFamilyNames); ++i)
    if (std::strcmp(name, kFamilyNames[i]) == 0) {
      out = static_cast<Family>(i);
      return true;
    }
  return false;
}

const char *familyName(Family family) { return kFamilyNames[static_cast<size_t>(family)]; }

} // namespace qvl::codes
