#include "gpib/vendor_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include "gpib/trusted_file.h"

namespace qvl::gpib {

namespace {

template <typename T> bool lookUp(void *handle, const char *name, T &into) {
  into = reinterpret_cast<T>(::dlsym(handle, name));
  return into != nullptr;
}

} // namespace

// The three status values come from one set: the thread functions, else the Windows
// library's variables, else the Linux GPIB library's variables.
bool VendorLibrary::lookUpStatus() {
  if (lookUp(handle_, "ThreadIbsta", staFn_) && lookUp(handle_, "ThreadIberr", errFn_) &&
      lookUp(handle_, "ThreadIbcnt", cntFn_))
    return true;
  staFn_ = errFn_ = cntFn_ = nullptr;
  for (const char *prefix : {"user_", ""}) {
    std::string p = prefix;
    if (lookUp(handle_, (p + "ibsta").c_str(), staVar_) && lookUp(handle_, (p + "iberr").c_str(), errVar_) &&
        lookUp(handle_, (p + "ibcnt").c_str(), cntVar_))
      return true;
  }
  staVar_ = errVar_ = cntVar_ = nullptr;
  return false;
}

std::unique_ptr<VendorLibrary> VendorLibrary::load(const std::string &path, std::string &error) {
  std::string why;
  int fd = openTrustedFile(path, why);
  if (fd < 0) {
    error = "the vendor library is refused: " + path + ": " + why;
    return nullptr;
  }
  // The descriptor that was checked is the file that is loaded: nothing swapped in at
  // the path since can take its place.
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  void *handle = ::dlopen(self.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);
  if (!handle) {
    const char *dl = ::dlerror();
    error = "cannot load the vendor library " + path + ": " + (dl ? dl : "unknown error");
    return nullptr;
  }
  std::unique_ptr<VendorLibrary> lib(new VendorLibrary(handle));
  bool all = lookUp(handle, "ibcmd", lib->ibcmd) && lookUp(handle, "ibconfig", lib->ibconfig) &&
             (lookUp(handle, "ibfindA", lib->ibfind) || lookUp(handle, "ibfind", lib->ibfind)) &&
             lookUp(handle, "ibgts", lib->ibgts) && lookUp(handle, "iblines", lib->iblines) &&
             lookUp(handle, "ibrd", lib->ibrd) && lookUp(handle, "ibrpp", lib->ibrpp) &&
             lookUp(handle, "ibsic", lib->ibsic) && lookUp(handle, "ibsre", lib->ibsre) &&
             lookUp(handle, "ibwait", lib->ibwait) && lookUp(handle, "ibwrt", lib->ibwrt) && lib->lookUpStatus();
  if (!all) {
    error = "the vendor library lacks a call or status value: " + path;
    return nullptr; // the destructor unloads it
  }
  return lib;
}

VendorLibrary::~VendorLibrary() {
  if (handle_)
    ::dlclose(handle_);
}

} // namespace qvl::gpib
