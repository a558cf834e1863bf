// The device replies the library reads (SHOW, REPORT, DHW), in the plain form and in
// the form a device gives while its option E (echo) is on, which every client of the
// device shares: "SHO " before a SHOW reply, "REP <level> " before a REPORT reply,
// "DHW " before every DHW item.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::setup {

// The channel definition of a SHOW reply: the full channel number and the attributes.
std::string_view shownDefinition(std::string_view reply);

// The outcome a REPORT reply gives; nullopt when it gives no number.
std::optional<int> reportedOutcome(std::string_view reply);

// One occupied module slot of a DHW reply.
struct ListedModule {
  int slot;
  std::string type;
};

// What a DHW reply says: the modules it lists (groups of four words: slot, type,
// version, channel count), or, for an error reply "ERROR <code>", that code.
struct ModuleList {
  std::vector<ListedModule> modules;
  int error = 0;     // the code of an error reply
  bool whole = true; // false for a reply that is neither a module list nor an error
};
ModuleList listedModules(std::string_view reply);

} // namespace qvl::setup
