// A command through an MQTT broker to a device of another machine's bridge (qvlmqtt):
// MQTT v5 request/response on qvl/<site>/<device>/command.
#pragma once

#include <cstdint>
#include <string>

namespace qvl::client {

struct MqttTarget {
  std::string broker; // HOST[:PORT]
  std::string site;
  std::string caFile; // TLS when set
  std::string username, passwordFile;
};

// Sends one command line and prints the reply as qvl does. Exit codes as qvl's: 0 the
// reply came; 1 the broker cannot be reached, the bridge refused the command, the router
// failed it, or no answer came within timeoutMs; 3 with check when the outcome is not 0
// (then "CODE TEXT" on standard error).
int mqttCommand(const MqttTarget &target, int16_t device, const std::string &line, bool check, int timeoutMs);

} // namespace qvl::client
