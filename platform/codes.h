// The registry of codes: every code a QVL user can meet, by family, with a short text.
// The rows live in python/qvl/codes.tsv, which the Python package reads too; the build
// turns them into the named constants below (qvl::codes::outcome::kBusy ...).
#pragma once

#include <cstdint>

namespace qvl::codes {

enum class Family { Outcome, Route, Setup, Comm, Parse, Gpib, Engine, Client };

struct Entry {
  Family family;
  int32_t code;
  const char *name;
  const char *text;
};

} // namespace qvl::codes

#include "platform/codes_table.h"

namespace qvl::codes {

// The text of code in family, or nullptr when the family has no such code.
const char *text(Family family, int32_t code);

// The text, or "unknown code" when the family has no such code.
const char *textOrUnknown(Family family, int32_t code);

// The family named (outcome, route, ...); false for another name.
bool familyNamed(const char *name, Family &out);
const char *familyName(Family family);

} // namespace qvl::codes
