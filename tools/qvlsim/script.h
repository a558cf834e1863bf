// The instrument script of qvlsim: one instrument per port, each with rules that say
// what it answers to what it receives.
//
//   # comment
//   port 2                       an instrument on COM2; the rules below belong to it
//   reply "P\r\n" "+0123.45 g\r\n" [delay MS] [pieces N] [gap MS]
//   silent "Q"                   takes the prompt, answers nothing
//   garbage "G" N                answers N bytes of noise
//   modbus UNIT REG ...          a Modbus RTU unit (libmodbus) with these holding registers
//
// Texts are in double quotes with \r \n \t \\ \" and \xHH. In replies, {count} becomes
// how often the rule has fired (1 the first time) and {writes} the number of writes the
// port has received.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::sim {

struct Rule {
  enum Kind { Reply, Silent, Garbage } kind = Reply;
  std::string match;
  std::string reply;
  uint32_t delay = 0;
  uint32_t pieces = 1;
  uint32_t gap = 0;
  uint32_t garbage = 0;
};

struct InstrumentScript {
  int port = 0;
  std::vector<Rule> rules;
  bool modbus = false;
  int unit = 1;
  std::vector<uint16_t> registers;
};

// Parses a script. false with a message (line number and reason) on the first bad line.
bool parseScript(std::string_view text, std::vector<InstrumentScript> &out, std::string &error);

} // namespace qvl::sim
