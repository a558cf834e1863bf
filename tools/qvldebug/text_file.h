// Reading a configuration file as text: definition files and QVL.INI are INI text, and
// a file that holds binary data is refused with a message that says so.
#pragma once

#include <optional>
#include <string>

namespace qvl::tools {

struct TextFile {
  std::string text;
  std::string error; // why the file cannot be used; empty when text holds it
  bool ok() const { return error.empty(); }
};

// The file's text, or why it is not one: it cannot be read (with the system's reason),
// or it holds bytes no text file has (NUL and other control characters but tab, line
// feed, carriage return and form feed).
TextFile readTextFile(const std::string &path);

// The offset of the first byte no text file has, or nullopt.
std::optional<size_t> firstBinaryByte(const std::string &text);
// "PATH is not a text file (byte 0x00 at offset N); it must be INI text", or empty for
// text.
std::string notTextMessage(const std::string &path, const std::string &text);

// Bytes as text a terminal shows safely: printable ASCII as it is, \r \n \t \\ \" and
// \xHH for the rest.
std::string escaped(const std::string &bytes);
std::string escaped(const uint8_t *bytes, size_t count);
// Bytes as upper-case hex pairs separated by blanks.
std::string hexBytes(const uint8_t *bytes, size_t count);

} // namespace qvl::tools
