/*
 * Runs the "token add|revoke|list" subcommand against a token file. tokenCommand reads
 * --token-file and --help anywhere in the arguments and keeps the rest as words. It sends the verb
 * with its exact word count to add, revoke or list, which return 0 on success and 1 when the file
 * or the system fails; a malformed command returns 2 through usage. add and revoke take the
 * directory lock around their read and rewrite, so changes made at once do not lose each other,
 * while list only reads.
 */
#include "services/web/token_command.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "services/web/token.h"

namespace qvl::web {
namespace {

// Two commands at once on the same file would each write what they read: the directory
// is locked while one reads and writes.
class DirectoryLock {
public:
  // The lock is an flock on the directory, held until the descriptor closes in the destructor;
  // when the directory does not open, no lock is taken.
  explicit DirectoryLock(const std::string &path) {
    auto dir = std::filesystem::path(path).parent_path();
    fd_ = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0)
      flock(fd_, LOCK_EX);
  }
  ~DirectoryLock() {
    if (fd_ >= 0)
      close(fd_);
  }
  DirectoryLock(const DirectoryLock &) = delete;
  DirectoryLock &operator=(const DirectoryLock &) = delete;

private:
  int fd_ = -1;
};

// Prints the reason and the usage text and returns 2, the exit code of a malformed command.
int usage(std::FILE *err, const std::string &what) {
  std::fprintf(err, "qvlweb token: %s\n%s", what.c_str(), tokenUsageText());
  return 2;
}

// Reads the file for a change; an absent one is made first (and its directories).
bool readForChange(const std::string &path, std::vector<TokenEntry> &entries, std::FILE *err) {
  std::string error;
  TokenFileRead r = readTokenFile(path, entries, error);
  // An absent file is made, with the heading only, and read again, giving no entries.
  if (r == TokenFileRead::Absent && createTokenFile(path, error))
    r = readTokenFile(path, entries, error);
  if (r != TokenFileRead::Read) {
    std::fprintf(err, "qvlweb token: %s\n", error.c_str());
    return false;
  }
  return true;
}

int add(const std::string &path, const std::string &name, const std::string &roleText, std::FILE *out,
        std::FILE *err) {
  if (!validTokenName(name))
    return usage(err, "the name '" + name + "' is not 1 to 32 letters, digits, '.', '_' or '-'");
  auto role = parseRole(roleText);
  if (!role)
    return usage(err, "the role '" + roleText + "' is not viewer, operator or engineer");
  std::string error;
  if (!createTokenFile(path, error)) { // the directories too, before the lock is taken on them
    std::fprintf(err, "qvlweb token: %s\n", error.c_str());
    return 1;
  }
  // Held until add returns, across the read, the name check and the write, so another command
  // cannot rewrite the file between them.
  DirectoryLock lock(path);
  std::vector<TokenEntry> entries;
  if (!readForChange(path, entries, err))
    return 1;
  for (auto &e : entries)
    if (e.name == name) {
      std::fprintf(err, "qvlweb token: a token named '%s' exists already (revoke it first)\n", name.c_str());
      return 1;
    }
  std::string token;
  if (!makeToken(token)) {
    std::fprintf(err, "qvlweb token: no random bytes for the token\n");
    return 1;
  }
  entries.push_back(TokenEntry{name, *role, sha256(token)});
  if (!writeTokenFile(path, entries, error)) {
    std::fprintf(err, "qvlweb token: %s\n", error.c_str());
    return 1;
  }
  // The token goes to out alone and is flushed before the message on err, so out holds nothing but
  // the token line.
  std::fprintf(out, "%s\n", token.c_str());
  std::fflush(out);
  std::fprintf(err, "qvlweb token: '%s' (%s) added to %s; the token is shown this once\n", name.c_str(),
               roleName(*role), path.c_str());
  return 0;
}

int revoke(const std::string &path, const std::string &name, std::FILE *err) {
  // revoke makes no file: with none there is nothing to revoke, and Absent is reported as an
  // error.
  DirectoryLock lock(path);
  std::vector<TokenEntry> entries;
  std::string error;
  TokenFileRead r = readTokenFile(path, entries, error);
  if (r == TokenFileRead::Absent)
    error = "no token file " + path;
  if (r != TokenFileRead::Read) {
    std::fprintf(err, "qvlweb token: %s\n", error.c_str());
    return 1;
  }
  auto before = entries.size();
  // Removes every entry of that name; if nothing is removed, the name was unknown and the file is
  // left unwritten.
  std::erase_if(entries, [&](const TokenEntry &e) { return e.name == name; });
  if (entries.size() == before) {
    std::fprintf(err, "qvlweb token: no token named '%s' in %s\n", name.c_str(), path.c_str());
    return 1;
  }
  if (!writeTokenFile(path, entries, error)) {
    std::fprintf(err, "qvlweb token: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(err, "qvlweb token: '%s' revoked\n", name.c_str());
  return 0;
}

int list(const std::string &path, std::FILE *out, std::FILE *err) {
  std::vector<TokenEntry> entries;
  std::string error;
  TokenFileRead r = readTokenFile(path, entries, error);
  // No file yet is not a failure for list: it says so and exits 0.
  if (r == TokenFileRead::Absent) {
    std::fprintf(err, "qvlweb token: no token file %s yet\n", path.c_str());
    return 0;
  }
  if (r != TokenFileRead::Read) {
    std::fprintf(err, "qvlweb token: %s\n", error.c_str());
    return 1;
  }
  for (auto &e : entries)
    std::fprintf(out, "%s %s\n", e.name.c_str(), roleName(e.role));
  return 0;
}

} // namespace

int tokenCommand(const std::vector<std::string> &args, std::string tokenFile, std::FILE *out, std::FILE *err) {
  std::vector<std::string> words;
  // Options may come before, between or after the words; a later --token-file overrides the one
  // passed in or an earlier one.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--token-file") {
      if (i + 1 >= args.size())
        return usage(err, "--token-file needs a path");
      tokenFile = args[++i];
    } else if (args[i] == "--help" || args[i] == "-h") {
      std::fputs(tokenUsageText(), out);
      return 0;
    } else if (args[i].rfind("--", 0) == 0) {
      return usage(err, "unknown option: " + args[i]);
    } else {
      words.push_back(args[i]);
    }
  }
  if (words.empty())
    return usage(err, "add, revoke or list?");
  const std::string &verb = words[0];
  // Each verb needs its exact count of words: "add NAME ROLE", "revoke NAME" or "list"; anything
  // else is a usage error.
  if (verb == "add" && words.size() == 3)
    return add(tokenFile, words[1], words[2], out, err);
  if (verb == "revoke" && words.size() == 2)
    return revoke(tokenFile, words[1], err);
  if (verb == "list" && words.size() == 1)
    return list(tokenFile, out, err);
  return usage(err, "not a token command: " + verb);
}

const char *tokenUsageText() {
  return "usage: qvlweb token add NAME ROLE [--token-file PATH]\n"
         "       qvlweb token revoke NAME [--token-file PATH]\n"
         "       qvlweb token list [--token-file PATH]\n"
         "add makes a token for NAME (1 to 32 letters, digits, '.', '_', '-') with ROLE\n"
         "(viewer, operator or engineer), keeps its SHA-256 in the token file and prints the\n"
         "token once; revoke removes it; list prints names and roles. A running qvlweb sees\n"
         "the change at its next request.\n";
}

} // namespace qvl::web
