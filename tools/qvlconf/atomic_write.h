// Replacing a file as a whole: the new text goes to a temporary file in the same
// directory, reaches the disk, and takes the old file's name in one rename, so a reader
// sees the old file or the new one and never a part.
#pragma once

#include <string>

namespace qvl::tools {

// Replaces the file at path (a link is followed: its target is replaced) with text,
// keeping the old file's permission bits. Empty on success, else why not.
std::string replaceFile(const std::string &path, const std::string &text);

} // namespace qvl::tools
