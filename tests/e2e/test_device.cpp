// A device program for router tests: registers like serqvl and answers "echo:<line>",
// except for a few commands that misbehave on purpose:
//   CRASH        aborts the process
//   EXIT         closes the router connection without an ack
//   SLOW <ms>    waits before it answers
//   NOREPLY      acks without a reply
//   ALWAYSREPLY  replies even when no reply is wanted
//   OUTCOME <n>  answers "outcome:<n>" with the outcome n sent along
// With TEST_DEVICE_MODE=silent in the environment it never registers; with
// TEST_DEVICE_MODE=log it writes "ran:<line>" to standard error for each command it runs.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qvl/qvlroute.h"

int main(int argc, char **argv) {
  if (argc < 3)
    return 2;
  int16_t device = static_cast<int16_t>(std::atoi(argv[2]));
  if (const char *mode = std::getenv("TEST_DEVICE_MODE"); mode && std::strcmp(mode, "silent") == 0) {
    for (;;)
      ::pause();
  }
  const char *mode = std::getenv("TEST_DEVICE_MODE");
  bool log = mode && std::strcmp(mode, "log") == 0;
  if (RegisterQVLInterpreter(0, device) != 0)
    return 1;
  int fd = QVLInterpreterDescriptor(device);
  for (;;) {
    uint16_t flags = 0;
    uint32_t token = 0;
    int16_t rc;
    while ((rc = QVLNextMessage(device, &flags, &token)) == 0) {
      char line[200];
      GetQVLCommandToExecute(token, line, sizeof line);
      std::string text = line;
      if (log)
        std::fprintf(stderr, "ran:%s\n", line);
      if (text == "CRASH")
        std::abort();
      if (text == "EXIT")
        std::_Exit(0);
      if (text.rfind("SLOW ", 0) == 0)
        ::poll(nullptr, 0, std::atoi(text.c_str() + 5));
      if (text.rfind("OUTCOME ", 0) == 0 && (flags & QVL_FLAG_REPLY_WANTED))
        ReplyToQVLCommandOutcome(token, ("outcome:" + text.substr(8)).c_str(),
                                 static_cast<int16_t>(std::atoi(text.c_str() + 8)));
      else if (text == "ALWAYSREPLY")
        ReplyToQVLCommand(token, "always");
      else if (text != "NOREPLY" && (flags & QVL_FLAG_REPLY_WANTED))
        ReplyToQVLCommand(token, ("echo:" + text).c_str());
      AckQVLCommand(token, 0);
    }
    if (rc != QVL_ROUTE_NOT_READY) {
      UnRegisterQVLInterpreter(device);
      return 0;
    }
    // Commands that came in with the registration's answer were served above.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, -1);
  }
}
