// Any bytes as an INI file: reading sections, keys, strings and integers stays in bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  qvl::IniFile ini = qvl::IniFile::parse(text);
  for (const std::string &section : ini.sections()) {
    for (const std::string &key : ini.keys(section)) {
      std::string v = ini.getString(section, key, "", 12);
      if (v.size() > 11)
        __builtin_trap();
      ini.getInt(section, key, 0);
    }
  }
  return 0;
}
