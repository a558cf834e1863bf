// Replacing a file as a whole: the new text goes to a temporary file in the same
// directory, reaches the disk, and takes the old file's name in one rename, so a reader
// sees the old file or the new one and never a part.
#pragma once

#include <string>

namespace qvl::tools {

// Replaces the file at path (a link is followed: its target is replaced) with text,
// keeping the old file's permission bits. Empty on success, else why not.
std::string replaceFile(const std::string &path, const std::string &text);

// Holds a file for one read-change-replace: an flock on the file the path names when
// the lock is granted (a file replaced while waiting is locked afresh), so two edits
// follow each other and the second starts from the first one's result. Readers take no
// lock: they see the old file or the new one.
class EditLock {
public:
  // Waits until the lock is granted; without a file to lock, holds nothing.
  explicit EditLock(const std::string &path);
  ~EditLock();
  EditLock(const EditLock &) = delete;
  EditLock &operator=(const EditLock &) = delete;

private:
  int fd_ = -1;
};

} // namespace qvl::tools
