// QVL.INI as lines, for editing in place: every byte of the file is kept, and an edit
// touches only the lines of the key it sets or removes. Sections and keys are found the
// way the profile reader finds them (case-insensitive, the first section of a name and
// the first key in it win, ';' lines are comments), so what an edit sets is what the
// router and the devices then read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvl::tools {

class IniDocument {
public:
  // Never fails: any bytes are lines.
  static IniDocument parse(std::string_view text);
  // The text, byte for byte what was parsed plus the edits.
  std::string text() const;

  // Sets key=value in the first section of that name: the first line of the key gets
  // the new value (its spelling of the key is kept); without one, a line is added after
  // the section's last key; without the section, "[section]" and the line are added at
  // the end, after a blank line. value must be a single line.
  void set(std::string_view section, std::string_view key, std::string_view value);
  // Removes every line of the key from the first section of that name. Returns whether
  // there was one.
  bool unset(std::string_view section, std::string_view key);
  // Removes the first section of that name when it holds no key and no comment and no
  // later section has its name, with the blank line before it. Returns whether it did.
  bool removeIfEmpty(std::string_view section);
  // Whether the first section of that name holds only the given key (and blank lines).
  bool holdsOnly(std::string_view section, std::string_view key) const;

private:
  enum class Kind { Other, Blank, Comment, Section, Key };
  struct Line {
    std::string text; // without its line ending
    std::string end;  // "\n", "\r\n" or "" (the last line without one)
    Kind kind = Kind::Other;
    std::string name; // the section's or the key's name
  };
  static Line classify(std::string text, std::string end);
  // [first, last): the lines of the first section of that name, header included;
  // first == npos when absent.
  void sectionRange(std::string_view section, size_t &first, size_t &last) const;
  std::string newline() const;

  std::vector<Line> lines_;
};

} // namespace qvl::tools
