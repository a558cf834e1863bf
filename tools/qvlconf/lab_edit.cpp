/*
 * Checks and applies edits of one device slot to the text of QVL.INI. badValues validates a
 * SlotEdit before use. setSlot and unsetSlot parse the text into an IniDocument so every untouched
 * byte is kept, and use IniFile where they need the reader's view of values. Removing a slot also
 * removes the type's SERQVL section when nothing else needs it, and the device section when it is
 * left empty.
 */
#include "tools/qvlconf/lab_edit.h"

#include <algorithm>

#include "platform/ini.h"
#include "tools/qvlconf/ini_document.h"

namespace qvl::tools {

namespace {

bool nameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

std::string deviceSection(int device) { return "Device" + std::to_string(device); }
std::string slotKey(int slot) { return "Module" + std::to_string(slot); }

// Whether some slot of any device other than (device, slot) names type.
bool typeUsedElsewhere(const IniFile &ini, const std::string &type, int device, int slot) {
  // Any section whose name starts with Device and any key starting with Module is considered, with
  // no check on the digits; each value is read whole before comparing.
  for (const std::string &section : ini.sections()) {
    if (section.size() < 7 || !equalsNoCase(section.substr(0, 6), "Device"))
      continue;
    for (const std::string &key : ini.keys(section)) {
      if (key.size() < 7 || !equalsNoCase(key.substr(0, 6), "Module"))
        continue;
      if (equalsNoCase(section, deviceSection(device)) && equalsNoCase(key, slotKey(slot)))
        continue;
      if (equalsNoCase(ini.getString(section, key, "", 4096), type))
        return true;
    }
  }
  return false;
}

} // namespace

std::string badValues(const SlotEdit &edit) {
  if (edit.device < 0 || edit.device > 32767)
    return "a device number is 0 to 32767";
  if (edit.slot < 0 || edit.slot > 29)
    return "a slot is 0 to 29";
  if (edit.type.empty() || edit.type.size() > 11 || !std::all_of(edit.type.begin(), edit.type.end(), nameCharacter))
    return "a module type is 1 to 11 letters, digits, '_', '-' or '.' (the device keeps 11 characters of it)";
  if (edit.qvdFile) {
    const std::string &f = *edit.qvdFile;
    // Rejected paths: empty, containing a line break (which would split the key line that set
    // writes), a NUL byte, blanks at either end, or wrapped in double quotes.
    if (f.empty() || f.find_first_of("\r\n") != std::string::npos || f.find('\0') != std::string::npos ||
        f.front() == ' ' || f.front() == '\t' || f.back() == ' ' || f.back() == '\t' ||
        (f.size() >= 2 && f.front() == '"' && f.back() == '"'))
      return "a definition file path is one line, without blanks at its ends or quotes around it";
  }
  return {};
}

std::string setSlot(const std::string &text, const SlotEdit &edit) {
  IniDocument doc = IniDocument::parse(text);
  doc.set(deviceSection(edit.device), slotKey(edit.slot), edit.type);
  if (edit.qvdFile)
    doc.set("SERQVL." + edit.type, "QVDFile", *edit.qvdFile);
  return doc.text();
}

std::optional<std::string> unsetSlot(std::string &text, int device, int slot) {
  IniFile ini = IniFile::parse(text);
  // The type is read before its line goes, as the reader sees it, so it can be returned and its
  // SERQVL section looked up.
  std::optional<std::string> type = ini.value(deviceSection(device), slotKey(slot));
  IniDocument doc = IniDocument::parse(text);
  // When nothing was removed, text is left unchanged and nullopt tells the caller.
  if (!doc.unset(deviceSection(device), slotKey(slot)))
    return std::nullopt;
  // The SERQVL section goes only when no other slot names the type and the section holds nothing
  // but QVDFile; any other key in it keeps the section.
  if (type && !type->empty() && !typeUsedElsewhere(ini, *type, device, slot)) {
    std::string serial = "SERQVL." + *type;
    if (doc.holdsOnly(serial, "QVDFile")) {
      doc.unset(serial, "QVDFile");
      doc.removeIfEmpty(serial);
    }
  }
  doc.removeIfEmpty(deviceSection(device));
  text = doc.text();
  // An empty string when a line was removed but the reader saw no value.
  return type.value_or("");
}

} // namespace qvl::tools
