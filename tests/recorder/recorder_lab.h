// The example lab as the recorder's end-to-end tests record it, and qvlrec run to its end.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/instruments.h"
#include "tests/support/process.h"

namespace qvl::test {

// A file of the source tree (the lab's definition files).
inline std::string sourceFile(const std::string &relative) {
  std::ifstream in(std::string(QVL_SOURCE_ROOT) + "/" + relative);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << relative;
  return s.str();
}

// The demo lab's instruments, except that the balance stays silent (it is answered
// only its reset), so its reads fail; its time-out is short to keep ticks short unless
// a test wants long ones.
constexpr const char *kLabScript =
    "port 2\nsilent \"Z\\r\\n\"\n"
    "port 3\nsilent \"S\\r\"\nreply \"T?\\r\" \"21.{count},18.{count}\\r\" delay 10\nsilent \"V\"\n"
    "reply \"v?\\r\" \"{count}\\r\" delay 5\n"
    "port 4\nmodbus 1 1234 812\n";

class Lab {
public:
  explicit Lab(int balanceTimeoutMs = 100) : instruments(kLabScript) {
    EXPECT_TRUE(instruments.ready()) << instruments.log();
    for (const char *qvd : {"balance.qvd", "thermo.qvd", "valve.qvd", "modbus_unit.qvd"}) {
      std::string body = sourceFile(std::string("examples/lab/") + qvd);
      if (std::string(qvd) == "balance.qvd" && body.find("timeout=1000") != std::string::npos)
        body.replace(body.find("timeout=1000"), 12, "timeout=" + std::to_string(balanceTimeoutMs));
      instruments.dir.write(qvd, body);
    }
    ini = "[Device3]\nProgram=" + buildPath("bin/serqvl") +
          "\nModule0=Balance\nModule1=Thermo\nModule2=Valve\nModule3=Unit\nModule5=Monitor\n";
    for (const char *m : {"Balance", "Thermo", "Valve", "Unit"}) {
      std::string lower = m == std::string("Unit") ? "modbus_unit" : std::string(m);
      for (char &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      ini += std::string("[SERQVL.") + m + "]\nQVDFile=" + instruments.dir.file(lower + ".qvd") + "\n";
    }
  }
  Instruments instruments;
  std::string ini;
};

// Runs qvlrec to its end; the exit status, standard output and error.
inline int qvlrec(const std::vector<std::string> &args, std::string &out, std::string &err,
           const std::vector<std::string> &env = {}) {
  std::vector<std::string> argv{buildPath("bin/qvlrec")};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, "", out, err, env);
}

} // namespace qvl::test
