// QVL.INI edits over any bytes: the document gives back every byte it parsed; a slot set
// is what the profile reader then reads; and set then unset gives back the text when
// neither section was there before.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/ini.h"
#include "tools/qvlconf/ini_document.h"
#include "tools/qvlconf/lab_edit.h"

namespace {
[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "fuzz_ini_document: %s\n", what);
  std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace qvl;
  const std::string text(reinterpret_cast<const char *>(data), size);
  if (tools::IniDocument::parse(text).text() != text)
    fail("parse and text changed the bytes");

  const tools::SlotEdit edit{3, 1, "Fz", std::string("f.qvd")};
  if (!tools::badValues(edit).empty())
    fail("a plain edit refused");
  const std::string set = tools::setSlot(text, edit);
  const IniFile after = IniFile::parse(set);
  if (after.value("Device3", "Module1") != std::optional<std::string>("Fz"))
    fail("the reader does not see the slot that was set");
  if (after.value("SERQVL.Fz", "QVDFile") != std::optional<std::string>("f.qvd"))
    fail("the reader does not see the file that was bound");
  const IniFile before = IniFile::parse(text);
  bool fresh = true;
  for (const std::string &s : before.sections())
    fresh = fresh && !equalsNoCase(s, "Device3") && !equalsNoCase(s, "SERQVL.Fz");
  std::string back = set;
  if (!tools::unsetSlot(back, 3, 1))
    fail("unset found no slot after set");
  if (fresh && (text.empty() || text.back() == '\n') && back != text)
    fail("set then unset changed the text");
  if (IniFile::parse(back).value("Device3", "Module1"))
    fail("the slot is still there after unset");
  return 0;
}
