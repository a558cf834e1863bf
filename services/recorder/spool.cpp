/*
 * Keeps records in an append-only file, each an 8-byte header of little-endian length and CRC-32
 * followed by its bytes. open scans the file, cuts off the first bad record and everything after
 * it, and sets size_ to the end of the last good one. append, read and clear then work up to size_
 * with positional I/O, and clear truncates to zero so the next append starts at offset 0.
 */
#include "services/recorder/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qvl::rec {

namespace {

constexpr size_t kHeader = 8;
// On open, a header claiming more than 16 MiB is taken as damage and ends the spool.
constexpr uint32_t kMaxRecord = 16u << 20; // a message the broker passes is far smaller

void putLe32(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t getLe32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Retries short reads and EINTR; reaching end of file before size bytes counts as a failure.
bool readAll(int fd, uint64_t offset, void *buffer, size_t size) {
  auto *p = static_cast<char *>(buffer);
  while (size > 0) {
    ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    p += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return true;
}

} // namespace

// Table-driven CRC-32 with the reflected polynomial 0xedb88320, an all-ones start and a final
// inversion, as in zlib; the static initializer fills the table once.
uint32_t crc32(const void *data, size_t size) {
  static uint32_t table[256] = {};
  static const bool made = [] {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k)
        c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    return true;
  }();
  (void)made;
  uint32_t c = 0xffffffffu;
  const auto *p = static_cast<const unsigned char *>(data);
  for (size_t i = 0; i < size; ++i)
    c = table[(c ^ p[i]) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

Spool::~Spool() {
  if (fd_ >= 0)
    ::close(fd_);
}

bool Spool::open(const std::string &path, uint64_t &droppedBytes, std::string &error) {
  droppedBytes = 0;
  // O_NOFOLLOW refuses a symbolic link. The 0600 mode applies only on creation, so an existing
  // file is checked and tightened below.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  struct stat st{};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    error = "cannot open the spool " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    error = "the spool " + path + " is not a regular file of this user";
    return false;
  }
  if ((st.st_mode & 077) != 0)
    ::fchmod(fd_, 0600);
  uint64_t end = static_cast<uint64_t>(st.st_size), at = 0;
  std::string record;
  // Example: a 100-byte file with records of 10 and 20 bytes (46 bytes framed) and a torn third
  // gives droppedBytes 54 and a file cut to 46.
  while (at + kHeader <= end) {
    unsigned char head[kHeader];
    if (!readAll(fd_, at, head, kHeader))
      break;
    uint32_t length = getLe32(head), sum = getLe32(head + 4);
    if (length > kMaxRecord || at + kHeader + length > end)
      break;
    record.resize(length);
    if (!readAll(fd_, at + kHeader, record.data(), length) || crc32(record.data(), length) != sum)
      break;
    at += kHeader + length;
  }
  if (at < end) {
    droppedBytes = end - at;
    if (::ftruncate(fd_, static_cast<off_t>(at)) != 0) {
      error = "cannot cut the torn end off the spool " + path + ": " + std::strerror(errno);
      return false;
    }
  }
  size_ = at;
  return true;
}

bool Spool::append(const std::string &record, std::string &error) {
  // size_ moves only after the last byte is written, and a failed write truncates back, so no
  // partial record stays.
  std::string bytes(kHeader, '\0');
  putLe32(reinterpret_cast<unsigned char *>(bytes.data()), static_cast<uint32_t>(record.size()));
  putLe32(reinterpret_cast<unsigned char *>(bytes.data()) + 4, crc32(record.data(), record.size()));
  bytes += record;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(size_ + done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      error = std::string("cannot write the spool: ") + (n < 0 ? std::strerror(errno) : "nothing written");
      [[maybe_unused]] int ignored = ::ftruncate(fd_, static_cast<off_t>(size_));
      return false;
    }
    done += static_cast<size_t>(n);
  }
  size_ += bytes.size();
  return true;
}

bool Spool::read(uint64_t offset, size_t maxBytes, std::vector<std::string> &out, uint64_t &next,
                 std::string &error) {
  next = offset;
  size_t taken = 0;
  // The first record is taken whatever its size, and later ones only while the total is below
  // maxBytes. With a maxBytes of 100 and 68-byte framed records, two come back. Records are
  // appended to out.
  while (next + kHeader <= size_ && (taken == 0 || taken < maxBytes)) {
    unsigned char head[kHeader];
    if (!readAll(fd_, next, head, kHeader)) {
      error = std::string("cannot read the spool: ") + std::strerror(errno);
      return false;
    }
    uint32_t length = getLe32(head);
    std::string record(length, '\0');
    if (next + kHeader + length > size_ || !readAll(fd_, next + kHeader, record.data(), length) ||
        crc32(record.data(), length) != getLe32(head + 4)) {
      error = "the spool changed under the collector";
      return false;
    }
    next += kHeader + length;
    taken += kHeader + length;
    out.push_back(std::move(record));
  }
  return true;
}

bool Spool::clear(std::string &error) {
  if (::ftruncate(fd_, 0) != 0) {
    error = std::string("cannot empty the spool: ") + std::strerror(errno);
    return false;
  }
  size_ = 0;
  return true;
}

} // namespace qvl::rec
