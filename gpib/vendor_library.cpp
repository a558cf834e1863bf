#include "gpib/vendor_library.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvl::gpib {

namespace {

bool trustworthy(const std::string &path, std::string &error) {
  if (path.empty() || path[0] != '/') {
    error = "the vendor library must be named by an absolute path: " + path;
    return false;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "no vendor library at " + path;
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_uid != 0 && st.st_uid != ::geteuid())) {
    error = "the vendor library may be changed by others: " + path;
    return false;
  }
  return true;
}

template <typename T> bool lookUp(void *handle, const char *name, T &into) {
  into = reinterpret_cast<T>(::dlsym(handle, name));
  return into != nullptr;
}

} // namespace

std::unique_ptr<VendorLibrary> VendorLibrary::load(const std::string &path, std::string &error) {
  if (!trustworthy(path, error))
    return nullptr;
  void *handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char *why = ::dlerror();
    error = why ? why : "cannot load " + path;
    return nullptr;
  }
  std::unique_ptr<VendorLibrary> lib(new VendorLibrary(handle));
  bool all = lookUp(handle, "ibcmd", lib->ibcmd) && lookUp(handle, "ibconfig", lib->ibconfig) &&
             lookUp(handle, "ibfindA", lib->ibfindA) && lookUp(handle, "ibgts", lib->ibgts) &&
             lookUp(handle, "iblines", lib->iblines) && lookUp(handle, "ibrd", lib->ibrd) &&
             lookUp(handle, "ibrpp", lib->ibrpp) && lookUp(handle, "ibsic", lib->ibsic) &&
             lookUp(handle, "ibsre", lib->ibsre) && lookUp(handle, "ibwait", lib->ibwait) &&
             lookUp(handle, "ibwrt", lib->ibwrt) && lookUp(handle, "user_ibsta", lib->ibsta) &&
             lookUp(handle, "user_iberr", lib->iberr) && lookUp(handle, "user_ibcnt", lib->ibcnt);
  if (!all) {
    error = "the vendor library lacks a call or status variable: " + path;
    return nullptr; // the destructor unloads it
  }
  return lib;
}

VendorLibrary::~VendorLibrary() {
  if (handle_)
    ::dlclose(handle_);
}

} // namespace qvl::gpib
