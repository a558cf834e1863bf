// qvlweb token add|revoke|list: the token file's commands (token.h).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace qvl::web {

// args: what follows "token" on the command line; tokenFile: the file of the settings,
// which --token-file F among args replaces. add prints the new token alone on out; every
// message goes to err. The exit code: 0 done, 1 refused (the file, a name that exists
// or does not), 2 a command line that does not read.
int tokenCommand(const std::vector<std::string> &args, std::string tokenFile, std::FILE *out, std::FILE *err);

const char *tokenUsageText();

} // namespace qvl::web
