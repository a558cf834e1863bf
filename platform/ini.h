// Reading of INI files (QVL.INI, device-definition files) with the semantics of the
// classic private-profile calls: sections and keys match without regard to case, the
// first match wins, blanks around a value are removed, a value wrapped in one pair of
// double quotes loses them, lines beginning with ';' are comments, a missing key gives
// the default, and values are cut to the caller's buffer size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvl {

class IniFile {
public:
  // Parses the text of a file; never fails (lines it cannot read are skipped).
  static IniFile parse(std::string_view text);
  // Reads and parses a file; an unreadable file reads as an empty one.
  static IniFile load(const std::string &path);
  // Reads and parses a file; nullopt when it cannot be read, with errno telling why
  // (ENOENT: there is no such file).
  static std::optional<IniFile> tryLoad(const std::string &path);

  // The value of key in section, blanks and quotes removed; nullopt when absent.
  std::optional<std::string> value(std::string_view section, std::string_view key) const;

  // Like GetPrivateProfileString: the value or the default, cut to size - 1 characters
  // (a size of 0 gives the empty text).
  std::string getString(std::string_view section, std::string_view key, std::string_view def,
                        size_t size) const;

  // Like GetPrivateProfileInt: the leading decimal integer of the value (optional sign,
  // leading blanks skipped); a value without digits reads 0; a missing key gives def.
  int32_t getInt(std::string_view section, std::string_view key, int32_t def) const;

  // Section names in file order (the first spelling of each).
  std::vector<std::string> sections() const;
  // Key names of a section in file order; empty when the section is absent.
  std::vector<std::string> keys(std::string_view section) const;

private:
  struct Entry {
    std::string key;
    std::string value;
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };
  const Section *find(std::string_view section) const;
  std::vector<Section> sections_;
};

// The integer at the start of a text, as the profile reader reads it: blanks skipped,
// an optional sign, decimal digits up to the first other character (none: 0), clamped
// to the 32-bit range.
int32_t leadingInteger(std::string_view text);

// Case-insensitive ASCII comparison used for every name the system matches.
bool equalsNoCase(std::string_view a, std::string_view b);
int compareNoCase(std::string_view a, std::string_view b);

} // namespace qvl
