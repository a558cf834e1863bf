// The sequence of library calls a device program makes, as a list of "what=result" lines,
// so that both back ends can be held against one table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qvl/ieeelink.h"

namespace qvl::gpib::testing {

// Runs one fixed session through the library calls and logs each return value as a "label=value"
// line, so both back ends can be compared with expectedScenario line by line. The order matters
// because later steps rely on the settings and addressing made earlier. For example, the comma EOS
// set at 52 is what splits the second answer into three reads.
inline std::vector<std::string> runScenario() {
  std::vector<std::string> log;
  // Every log entry passes through here, and the value is written in decimal, so a read returning
  // 20 bytes becomes "answer=20".
  auto note = [&](const std::string &what, int value) { log.push_back(what + "=" + std::to_string(value)); };
  auto com = [&](const std::string &what, std::vector<uint8_t> bytes) {
    // The byte count is narrowed to int16_t; every command list in the scenario is only a few
    // bytes long.
    note(what, GPIBWriteCom(bytes.data(), static_cast<int16_t>(bytes.size())));
  };
  auto dat = [&](const std::string &what, const std::string &text) {
    // Even the 5000-byte string fits in int16_t; the expected table records 4100 as the return for
    // it.
    note(what, GPIBWriteDat(reinterpret_cast<const uint8_t *>(text.data()), static_cast<int16_t>(text.size())));
  };
  auto read = [&](const std::string &what, int16_t count) {
    // The buffer is zero-filled and sized to count; only positive counts reach this helper, while
    // the zero and negative reads are made separately below with a one-byte variable.
    std::vector<uint8_t> buf(static_cast<size_t>(count), 0);
    int16_t n = GPIBReadDat(buf.data(), count);
    note(what, n);
    // A text line is added only when bytes came back, so "from nobody=0" appears with no text
    // entry after it.
    if (n > 0)
      log.push_back(what + " text=" + std::string(buf.begin(), buf.begin() + n));
  };
  auto status = [&](const std::string &what, int16_t count, std::vector<int> indexes) {
    // The 0xEE fill would show up as 238 for any byte the call left untouched, so the zeros
    // expected at indexes 8 to 11 prove the call wrote them.
    std::vector<uint8_t> buf(static_cast<size_t>(count), 0xEE);
    note(what, GPIBReadCom(buf.data(), count));
    for (int i : indexes)
      note(what + "[" + std::to_string(i) + "]", buf[static_cast<size_t>(i)]);
  };
  // The completion code is logged right after the step it belongs to; for example, the table
  // expects 5 after the read ended by the line feed and 6 after each read cut at a comma.
  auto code = [&](const std::string &what) { note(what + " code", GPIBCompCode()); };

  // The returned slot is kept for GPIBRequest and both GPIBClose calls; the table expects 0.
  int16_t slot = GPIBOpen();
  note("open", slot);
  note("request", GPIBRequest(slot));
  note("busy", GPIBIsBusy());
  com("IFC", {0x80});
  com("REN", {0x81});
  // All of these settings go out in one call, and the table expects 7, one for each byte taken.
  com("settings", {0x87, 1, 0x88, 0x84, '\n', 0x85, 0x8A});
  code("settings");
  com("listen talker", {0x3F, 0x25});
  dat("query", "*IDN?\n");
  code("query");
  com("talk talker", {0x3F, 0x45});
  // The 100-byte buffer is larger than the 20-byte identity answer, so the read stops at the
  // answer's end, not at the buffer's end.
  read("answer", 100);
  code("answer");
  // With comma as the EOS character, the same answer comes back in three reads: "QVL,", then
  // "SIMTALKER,", then "0,1.0\n" once line feed is restored at 60.
  com("EOS comma", {0x84, ','});
  com("listen talker", {0x3F, 0x25});
  dat("query", "*IDN?\n");
  com("talk talker", {0x3F, 0x45});
  read("first field", 100);
  code("first field");
  // No new query is sent: the talker stays addressed and this read continues the same answer.
  read("second field", 100);
  code("second field");
  com("EOS line feed", {0x84, '\n'});
  read("rest", 100);
  code("rest");
  com("listen listener", {0x3F, 0x29});
  // A read of no bytes changes nothing on the bus: the listener stays addressed.
  for (int16_t count : {int16_t{-1}, int16_t{0}, int16_t{INT16_MIN}}) {
    // Since count is zero or negative, nothing may be stored, so a single byte is enough as the
    // target.
    uint8_t unused = 0;
    note("read of " + std::to_string(count), GPIBReadDat(&unused, count));
    code("read of " + std::to_string(count));
  }
  dat("hello", "hello");
  code("hello");
  std::string big(5000, 'x');
  dat("5000 bytes", big);
  // No instrument answers at this address, so the table expects 0 bytes written and code 4.
  com("listen silent", {0x3F, 0x2B});
  dat("to nobody", "x");
  code("to nobody");
  com("talk silent", {0x3F, 0x4B});
  read("from nobody", 10);
  // Indexes 5 to 7 are not logged; only the bytes that are checked against the table are listed.
  status("status", 12, {0, 1, 2, 3, 4, 8, 9, 10, 11});
  com("parallel poll", {0x83});
  status("poll", 1, {0});
  // The factor 4 is set and 0x93 follows in the same call; the table expects all 3 bytes taken.
  com("pause", {0x87, 4, 0x93});
  com("above 0x93", {0x3F, 0xA0});
  code("above 0x93");
  // 0x87 comes here without the factor byte it needs.
  com("0x87 at the end", {0x87});
  code("0x87 at the end");
  note("send UNL", GPIBSendCom(0x3F));
  note("release", GPIBRelease());
  note("busy after release", GPIBIsBusy());
  note("close", GPIBClose(slot));
  // The same slot is closed a second time; the table expects 0 for this close.
  note("close again", GPIBClose(slot));
  return log;
}

// What both back ends answer to the scenario.
inline std::vector<std::string> expectedScenario(bool throughDriver) {
  return {
      "open=0", "request=1", "busy=1", "IFC=1", "REN=1", "settings=7", "settings code=0",
      "listen talker=2", "query=6", "query code=0", "talk talker=2",
      "answer=20", "answer text=QVL,SIMTALKER,0,1.0\n", "answer code=5",
      "EOS comma=2", "listen talker=2", "query=6", "talk talker=2",
      "first field=4", "first field text=QVL,", "first field code=6",
      "second field=10", "second field text=SIMTALKER,", "second field code=6",
      "EOS line feed=2", "rest=6", "rest text=0,1.0\n", "rest code=5",
      "listen listener=2", "read of -1=0", "read of -1 code=0", "read of 0=0", "read of 0 code=0",
      "read of -32768=0", "read of -32768 code=0", "hello=5", "hello code=0", "5000 bytes=4100",
      "listen silent=2", "to nobody=0", "to nobody code=4",
      "talk silent=2", "from nobody=0",
      // Parallel poll response, the read's time-out, REN + EOI/time-out/EOS modes,
      // EOS character, factor, then zeros past the eighth byte.
      "status=12", "status[0]=0", "status[1]=7", "status[2]=135", "status[3]=10", "status[4]=1",
      "status[8]=0", "status[9]=0", "status[10]=0", "status[11]=0",
      "parallel poll=1", "poll=1", "poll[0]=2", "pause=3",
      "above 0x93=1", "above 0x93 code=1",
      // The driver counts a final 0x87, the vendor mapping does not: both report 3.
      std::string("0x87 at the end=") + (throughDriver ? "1" : "0"), "0x87 at the end code=3",
      "send UNL=1", "release=1", "busy after release=0", "close=1", "close again=0",
  };
}

} // namespace qvl::gpib::testing
