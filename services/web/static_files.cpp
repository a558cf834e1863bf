/*
 * Maps a request path to a regular file under the page directory, refusing any path that could
 * leave it, and names the file's content type by its extension.
 */
#include "services/web/static_files.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>

#include "services/web/http_message.h"

namespace qvl::web {

std::string contentTypeOf(std::string_view fileName) {
  static const std::pair<const char *, const char *> kTypes[] = {
      {"html", "text/html"},       {"htm", "text/html"},          {"js", "text/javascript"},
      {"mjs", "text/javascript"},  {"css", "text/css"},           {"json", "application/json"},
      {"svg", "image/svg+xml"},    {"png", "image/png"},          {"ico", "image/x-icon"},
      {"txt", "text/plain"},       {"woff2", "font/woff2"},       {"map", "application/json"},
  };
  // Only the last name counts, so a dot in a directory ("v1.2/LICENSE") gives no extension. The
  // extension is lowercased, so "app.JS" gives text/javascript and an unknown one gives
  // application/octet-stream.
  size_t slash = fileName.rfind('/');
  std::string_view base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos)
    return "text/plain"; // LICENSE and the like
  std::string ext;
  for (char c : base.substr(dot + 1))
    ext += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto &[e, type] : kTypes)
    if (ext == e)
      return type;
  return "application/octet-stream";
}

std::optional<StaticFile> findStaticFile(const std::string &root, std::string_view path) {
  if (path.empty() || path.front() != '/' || hasControl(path) || path.find('\\') != std::string_view::npos)
    return std::nullopt;
  std::string relative(path.substr(1));
  // So "/" names "index.html" and "/docs/" names "docs/index.html".
  if (relative.empty() || relative.back() == '/')
    relative += "index.html";
  // Every segment a plain name: no '..', '.', or empty segment that could step out.
  size_t at = 0;
  // Walks the segments between slashes; "a//b", "./a" and "a/../b" each hold an empty, "." or ".."
  // segment and are refused.
  while (at <= relative.size()) {
    size_t slash = relative.find('/', at);
    std::string_view segment = std::string_view(relative).substr(at, slash == std::string::npos ? slash : slash - at);
    if (segment.empty() || segment == "." || segment == "..")
      return std::nullopt;
    if (slash == std::string::npos)
      break;
    at = slash + 1;
  }
  std::string file = root + "/" + relative;
  struct stat st;
  // Only an existing regular file is served; a directory named without its trailing slash is
  // refused.
  if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  // The type comes from the name just checked and opened, so it ends the file's name.
  return StaticFile{file, contentTypeOf(file)};
}

} // namespace qvl::web
