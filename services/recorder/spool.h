// The collector's spool: every message taken from the broker is appended here before
// anything else is done with it, and the file is emptied once all of it is in the
// database. A record is its length, a CRC-32 of its bytes, then the bytes; a record cut
// short or with another checksum (a write torn by a crash or a full disk) ends the
// spool: opening drops it and everything after it, and says how many bytes went.
// The file is the owner's only (0600).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvl::rec {

uint32_t crc32(const void *data, size_t size);

class Spool {
public:
  Spool() = default;
  ~Spool();
  Spool(const Spool &) = delete;
  Spool &operator=(const Spool &) = delete;

  // Opens or makes the file; false with a message. droppedBytes: the torn tail cut off.
  bool open(const std::string &path, uint64_t &droppedBytes, std::string &error);
  // Appends one record; false with a message (the file is cut back to where it was).
  bool append(const std::string &record, std::string &error);
  // Records from offset on, at most maxBytes of them (at least one); next: the offset
  // after the last one returned.
  bool read(uint64_t offset, size_t maxBytes, std::vector<std::string> &out, uint64_t &next, std::string &error);
  // Empties the file once everything in it is kept elsewhere.
  bool clear(std::string &error);
  uint64_t size() const { return size_; }
  int fd() const { return fd_; }

private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

} // namespace qvl::rec
