// The page's files: which file a request path names under the page directory, and its
// content type, taken from the name of the file that is opened and nothing else.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qvl::web {

struct StaticFile {
  std::string path; // the file to open
  std::string type; // its content type
};

// The file under root that a decoded request path names ("/" and paths ending in '/'
// name the index.html there); nullopt when the path is not one to serve (control
// characters, a '..' or empty segment, a backslash) or names no regular file.
std::optional<StaticFile> findStaticFile(const std::string &root, std::string_view path);

// The content type for a file name, by the extension it ends with.
std::string contentTypeOf(std::string_view fileName);

} // namespace qvl::web
