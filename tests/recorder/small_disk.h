// A small tmpfs mounted over a scratch directory (root only), that a test fills up and
// gives back; unmounted when the object goes.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/process.h"

namespace qvl::rec::test {

class SmallDisk {
public:
  explicit SmallDisk(const char *size = "16m") {
    if (geteuid() != 0) {
      why_ = "mounting a tmpfs needs root";
      return;
    }
    std::string options = std::string("size=") + size + ",mode=0700";
    if (mount("qvlrec-test", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      why_ = std::string("tmpfs mount refused: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_)
      umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk &) = delete;
  SmallDisk &operator=(const SmallDisk &) = delete;

  bool mounted() const { return mounted_; }
  const std::string &whyNot() const { return why_; }
  std::string file(const std::string &name) const { return dir_.file(name); }
  // Fills the file system to the last block.
  bool fill() {
    std::FILE *f = std::fopen(file("filler").c_str(), "w");
    if (f == nullptr)
      return false;
    std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
    return true;
  }
  // Gives the space back.
  void release() { std::remove(file("filler").c_str()); }

private:
  qvl::test::ScratchDir dir_;
  bool mounted_ = false;
  std::string why_;
};

} // namespace qvl::rec::test
