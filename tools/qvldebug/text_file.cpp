/*
 * Reads a file whole with open and read, and refuses it when it holds a byte that text does not
 * have. Also formats bytes for output, as escaped text or as hex pairs. readTextFile uses
 * notTextMessage, which uses firstBinaryByte, so one rule decides what counts as text.
 */
#include "tools/qvldebug/text_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace qvl::tools {

std::optional<size_t> firstBinaryByte(const std::string &text) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Allowed are 0x20 and up except DEL, plus tab, line feed, carriage return and form feed.
    // Bytes 0x80 and above pass, so UTF-8 text is accepted.
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || c == 0x7F)
      return i;
  }
  return std::nullopt;
}

TextFile readTextFile(const std::string &path) {
  TextFile file;
  // Every failure returns empty text with the error filled in.
  auto fail = [&](int error) {
    file.error = "cannot read " + path + ": " + std::strerror(error);
    file.text.clear();
    return file;
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return fail(errno);
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      file.text.append(chunk, static_cast<size_t>(n));
      continue;
    }
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) { // a directory, an I/O error
      int error = errno;
      ::close(fd);
      return fail(error);
    }
    // n == 0 is end of file.
    break;
  }
  ::close(fd);
  // An empty file has no bad byte, so it comes back ok with empty text.
  file.error = notTextMessage(path, file.text);
  if (!file.ok())
    file.text.clear();
  return file;
}

std::string notTextMessage(const std::string &path, const std::string &text) {
  auto at = firstBinaryByte(text);
  if (!at)
    return {};
  char byte[8];
  // A NUL at offset 4, for example, reads "byte 0x00 at offset 4".
  std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>(text[*at]));
  return path + " is not a text file (byte " + byte + " at offset " + std::to_string(*at) + "); it must be INI text";
}

std::string escaped(const uint8_t *bytes, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    uint8_t b = bytes[i];
    switch (b) {
    case '\r': out += "\\r"; break;
    case '\n': out += "\\n"; break;
    case '\t': out += "\\t"; break;
    case '\\': out += "\\\\"; break;
    case '"': out += "\\\""; break;
    default:
      // Other printable ASCII passes unchanged; any other byte, such as 0x07, becomes \x07.
      if (b >= 0x20 && b < 0x7F) {
        out += static_cast<char>(b);
      } else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", b);
        out += hex;
      }
    }
  }
  return out;
}

std::string escaped(const std::string &bytes) {
  return escaped(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

std::string hexBytes(const uint8_t *bytes, size_t count) {
  std::string out;
  char hex[4];
  for (size_t i = 0; i < count; ++i) {
    // %02X of a byte always gives two digits, which fits hex[4] with its NUL.
    std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
    if (i)
      out += ' ';
    out += hex;
  }
  return out;
}

} // namespace qvl::tools
