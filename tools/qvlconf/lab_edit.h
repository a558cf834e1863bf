// Editing a device's module slots in QVL.INI: the checks an edit must pass, and the
// edit itself on the file's text.
#pragma once

#include <optional>
#include <string>

namespace qvl::tools {

struct SlotEdit {
  int device = 0;
  int slot = 0;
  std::string type;
  std::optional<std::string> qvdFile; // binds [SERQVL.<type>] QVDFile
};

// Why the values cannot go into QVL.INI (empty when they can): a device number outside
// 0 to 32767, a slot outside 0 to 29, a type name that is not 1 to 11 letters, digits,
// '_', '-' or '.', a path that is not one line without blanks at its ends or quotes
// around it.
std::string badValues(const SlotEdit &edit);

// The text with the slot set: Module<slot>=<type> in [Device<n>], and QVDFile in
// [SERQVL.<type>] when one is given. Sections and keys are added where missing.
std::string setSlot(const std::string &text, const SlotEdit &edit);

// The text without the slot's Module key, and the type it held (nullopt: the slot was
// not set, text unchanged). A [SERQVL.<type>] section that holds only its QVDFile goes
// too when no other slot names the type, and so does a device section left empty, so
// that set then unset gives back the text as it was.
std::optional<std::string> unsetSlot(std::string &text, int device, int slot);

} // namespace qvl::tools
