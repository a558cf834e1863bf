// The polling engine against instruments on pseudo-terminals, on a fake clock: the
// device's waits move the clock and deliver the instrument's reply pieces.
#include <gtest/gtest.h>

#include "tests/device/serial_definitions.h"
#include "tests/device/serial_rig.h"

namespace qvl::test {
namespace {

// With persistence 2000, a read within 2000 ms of the last exchange answers from the stored value,
// and one past it sends P again.
TEST(SerialEngine, BalanceIsAskedOnlyWhenItsWeightIsOlderThanPersistence) {
  SerialRig rig;
  PtyInstrument &com = rig.port(7);
  rig.module("Balance", kBalance);
  ASSERT_EQ(rig.start(), 0);
  // Message 0 goes out once when the module starts, here the reset.
  EXPECT_EQ(com.received(), "Z\r\n"); // the reset, once, when the module starts

  // The parse keeps the text up to the space, dropping the unit and the line end.
  rig.reply(7, 60, "+0123.45 g\r\n");
  EXPECT_EQ(rig("READ Weight"), "+0123.45");
  EXPECT_EQ(rig.last(), 0);
  EXPECT_EQ(com.received(), "P\r\n");

  rig.clock.advance(1999);
  // Channel 0 of the first module answers to its name and to 30000; 1999 ms is still inside
  // persistence.
  EXPECT_EQ(rig("READ 30000"), "+0123.45");
  EXPECT_EQ(com.received(), "") << "a current value needs no exchange";

  // Now 2001 ms since the exchange, past persistence, so the read asks again.
  rig.clock.advance(2);
  rig.reply(7, 10, "-0000.50 g\r\n");
  EXPECT_EQ(rig("READ Weight"), "-0000.50");
  EXPECT_EQ(com.received(), "P\r\n");
}

TEST(SerialEngine, SilentOrVanishedInstrumentFailsTheReadAndTheDeviceServesOn) {
  SerialRig rig;
  PtyInstrument &com = rig.port(7);
  rig.port(8);
  rig.module("Balance", kBalance);
  std::string other = kBalance;
  // Moves the copy to COM8 and renames its channel; 6 and 11 are the lengths of the searched
  // texts.
  other.replace(other.find("PORT=7"), 6, "PORT=8");
  other.replace(other.find("name=Weight"), 11, "name=Second");
  rig.module("Other", other);
  ASSERT_EQ(rig.start(), 0);

  // No reply is queued, so the read runs out the 1000 ms time-out and fails with 105.
  EXPECT_EQ(rig("READ Weight"), "READ failed"); // nothing comes within the time-out
  EXPECT_EQ(rig.last(), 105);

  rig.reply(7, 5, "garbage without an end");
  // Past persistence again, so a new exchange is tried, but the reply never brings the line end
  // the parse needs.
  rig.clock.advance(3000);
  EXPECT_EQ(rig("READ Weight"), "READ failed");
  EXPECT_EQ(rig.last(), 105);

  // Even with the instrument hung up, the read fails only with 105.
  com.hangUp();
  rig.clock.advance(3000);
  EXPECT_EQ(rig("READ Weight"), "READ failed");
  EXPECT_EQ(rig.last(), 105);

  rig.reply(8, 5, "7.5 g\r\n");
  // The second module's channel is 30100 and works normally throughout.
  EXPECT_EQ(rig("READ Second"), "7.5");
  EXPECT_EQ(rig.last(), 0);
  EXPECT_EQ(rig("DESCRIBE Second"), "30100 XR E10 MA N U S O");
}

// idletime 100 after each exchange; the second read comes 20 ms after the first ended.
TEST(SerialEngine, IdleTimeIsWaitedOutOrRefusedByTheTimeout) {
  struct Case {
    int timeout;
    std::string reply;
    int16_t outcome;
  };
  // Idle time 100 with 20 ms since the last exchange leaves 80 ms to wait. The 200 ms time-out
  // covers it and the prompt goes out after the wait; the 50 ms one does not, so the read fails at
  // once with 114.
  for (const Case &c : {Case{200, "5", 0}, Case{50, "READ failed", 114}}) {
    SCOPED_TRACE("timeout " + std::to_string(c.timeout));
    SerialRig rig;
    PtyInstrument &com = rig.port(7);
    // Persistence 0 makes every read an exchange, and the empty message 0 sends nothing at start.
    rig.module("Idle", header(7, 0, c.timeout, 0, 100) + message(0, "") + message(1, "Q", R"t(\E(0)"\C(013)")t") +
                           chan(0, 1, 1, "V"));
    ASSERT_EQ(rig.start(), 0);
    rig.clock.advance(500);
    rig.reply(7, 10, "4\r");
    ASSERT_EQ(rig("READ V"), "4");
    ASSERT_EQ(com.received(), "Q");
    // The end of the first exchange is the base the idle time counts from.
    uint32_t ended = rig.engine().module(0).lastExchangeEnd;

    rig.clock.advance(20);
    rig.reply(7, 100, "5\r");
    EXPECT_EQ(rig("READ V"), c.reply);
    EXPECT_EQ(rig.last(), c.outcome);
    if (c.outcome == 0) {
      EXPECT_EQ(com.received(), "Q");
      EXPECT_GE(rig.engine().module(0).replyTimer - ended, 100u) << "the prompt went out after the idle time";
    } else {
      EXPECT_EQ(com.received(), "") << "refused at once, nothing sent";
    }
  }
}

// A module left alone for longer than half the millisecond count's range (about 25
// days) still finds its idle time passed: its next read asks the instrument at once.
TEST(SerialEngine, IdleTimeLongPassedAfterWeeksWithoutAnExchange) {
  // 1000 is an ordinary gap, while 2^31 + 1000 and 0xFFFFFF00 are gaps whose difference, read as
  // signed 32 bits, would be negative and look like time not yet passed.
  for (uint32_t gap : {1000u, 0x80000000u + 1000u, 0xFFFFFF00u}) {
    SCOPED_TRACE(gap);
    SerialRig rig;
    PtyInstrument &com = rig.port(7);
    rig.module("Idle", header(7, 0, 100, 0, 50) + message(0, "") + message(1, "Q", R"t(\E(0)"\C(013)")t") +
                           chan(0, 1, 1, "V"));
    ASSERT_EQ(rig.start(), 0);
    rig.reply(7, 10, "4\r");
    ASSERT_EQ(rig("READ V"), "4");
    rig.clock.advance(gap);
    // The sleep total before the read; any idle wait would raise it.
    uint32_t slept = rig.waits->slept;
    rig.reply(7, 10, "5\r");
    EXPECT_EQ(rig("READ V"), "5");
    EXPECT_EQ(rig.last(), 0);
    // One Q per read, the second sent without delay.
    EXPECT_EQ(com.received(), "QQ");
    EXPECT_EQ(rig.waits->slept, slept) << "no idle wait";
  }
}

// The reply comes in three pieces at 10, 20 and 30 ms after the prompt.
TEST(SerialEngine, ReplyInPiecesIsParsedWithinTheTimeoutAndKeepsEarlyValuesAfterIt) {
  struct Case {
    int timeout;
    int16_t outcome;
    std::string first, second;
  };
  // Time-out 100 covers all three pieces, the last at 30 ms. With 20 the closing CR comes too late
  // and the read fails with 105, yet A keeps the 12.5 parsed before the time-out and B stays
  // empty.
  for (const Case &c : {Case{100, 0, "12.5", "7.25"}, Case{20, 105, "12.5", ""}}) {
    SCOPED_TRACE("timeout " + std::to_string(c.timeout));
    SerialRig rig;
    rig.port(7);
    // Field 0 runs up to the comma and field 1 up to the CR.
    rig.module("Pieces", header(7, 0, c.timeout, 1000) + message(0, "") +
                             message(1, "Q", R"t(\E(0)"," \I1 \E(1)"\C(013)")t") + chan(0, 1, 1, "A") +
                             chan(1, 1, 1, "B"));
    ASSERT_EQ(rig.start(), 0);
    rig.clock.advance(10);
    rig.reply(7, 10, "12.5,");
    rig.reply(7, 20, "7.25");
    rig.reply(7, 30, "\r");
    rig("READ A");
    EXPECT_EQ(rig.last(), c.outcome);
    EXPECT_EQ(rig.channel(0, 0).value, c.first);
    EXPECT_EQ(rig.channel(0, 1).value, c.second);
  }
}

// A polled module with messages 1 and 2 shares COM7 with an on-demand module.
TEST(SerialEngine, SharedPortServesOneExchangeAtATime) {
  // Scale answers on demand and Poller polls in the background (readmode 1), both on COM7.
  SerialRig rig;
  PtyInstrument &com = rig.port(7);
  rig.module("Scale", header(7, 0, 100, 0) + message(0, "") + message(1, "W", R"t(\E(0)"\C(013)")t") +
                          chan(0, 1, 1, "W"));
  rig.module("Poller", header(7, 1, 100, 1000) + message(0, "") + message(1, "A") +
                           message(2, "B", R"t(\E(0)"\C(013)")t") + chan(0, 2, 1, "T"));
  ASSERT_EQ(rig.start(), 0);
  EXPECT_EQ(rig("READ T"), "READ failed") << "no value before the first poll";
  EXPECT_EQ(rig.last(), 114);

  rig.tick(); // claims, sends A
  EXPECT_EQ(com.received(), "A");
  rig.tick(); // no reply wanted: released, message 2 next
  rig.tick(); // claims, sends B
  EXPECT_EQ(com.received(), "B");
  EXPECT_EQ(rig("READ W"), "READ failed") << "the port is held by the poll";
  EXPECT_EQ(rig.last(), 114);
  EXPECT_EQ(com.received(), "");

  // waitForBytes holds until all 3 bytes are readable on the device's handle, so the next tick
  // finds the whole reply.
  com.send("42\r");
  ASSERT_TRUE(waitForBytes(rig.engine().portOf(1).handle, 3));
  rig.tick(); // reply parsed, released, cycle over
  EXPECT_EQ(rig("READ T"), "42");
  // With the poll cycle over, the port is free for the on-demand Scale.
  rig.reply(7, 5, "9\r");
  EXPECT_EQ(rig("READ W"), "9");
  EXPECT_EQ(rig.last(), 0);
}

// Message 0 goes out once at start. After that each of messages 1 to 3 takes two ticks, one to
// send and one to finish, as none expects a reply, so 12 ticks send 1, 2 and 3 twice and 0 never
// again.
TEST(SerialEngine, BackgroundCyclePollsMessagesInTurnOneStatePerStep) {
  SerialRig rig;
  PtyInstrument &com = rig.port(7);
  rig.module("Cycle", header(7, 1, 100) + message(0, "0") + message(1, "1") + message(2, "2") + message(3, "3"));
  ASSERT_EQ(rig.start(), 0);
  EXPECT_EQ(com.received(), "0");
  std::string sent;
  for (int step = 0; step < 12; ++step) {
    rig.tick();
    std::string now = com.received();
    EXPECT_EQ(now.size(), step % 2 == 0 ? 1u : 0u) << "step " << step; // send, then finish
    sent += now;
  }
  EXPECT_EQ(sent, "123123");
}

// Message 2 carries two outputs only: it is passed over until both wait.
TEST(SerialEngine, WriteOnlyMessageIsSentOnceAllItsOutputsWait) {
  SerialRig rig;
  PtyInstrument &com = rig.port(7);
  // X (mode 2) and Y (mode 4) are both fields of message 2. Until both have a value waiting, the
  // cycle polls only message 1, and 9 ticks give three p.
  rig.module("Out", header(7, 1, 100) + message(0, "") + message(1, "p") + message(2, R"t(S\E(0),\E(1))t") +
                        chan(0, 2, 2, "X") + chan(1, 2, 4, "Y"));
  ASSERT_EQ(rig.start(), 0);
  std::string sent;
  for (int i = 0; i < 9; ++i)
    rig.tick(), sent += com.received();
  EXPECT_EQ(sent, "ppp");

  EXPECT_EQ(rig("WRITE X 1.5"), " ");
  // A second write to X while its first value still waits is refused with 113.
  rig("WRITE X 2");
  EXPECT_EQ(rig.last(), 113) << "the first value still waits";
  sent.clear();
  for (int i = 0; i < 9; ++i)
    rig.tick(), sent += com.received();
  EXPECT_EQ(sent, "ppp");

  EXPECT_EQ(rig("WRITE Y 1"), " ");
  sent.clear();
  for (int i = 0; i < 9; ++i)
    rig.tick(), sent += com.received();
  // Once Y waits too, message 2 goes out once with 1.5 and 1 in its fields, and polling of p goes
  // on.
  EXPECT_EQ(sent, "pS1.5,1pp");
  EXPECT_FALSE(rig.channel(0, 0).flags & dev::serial::InstrumentChannel::kWritePending);
  EXPECT_FALSE(rig.channel(0, 1).flags & dev::serial::InstrumentChannel::kWritePending);
  // With the pending flags cleared, X takes a new value.
  rig("WRITE X 3");
  EXPECT_EQ(rig.last(), 0) << "no longer waiting";
}

TEST(SerialEngine, OnDemandOutputIsSentWhenWritten) {
  SerialRig rig;
  PtyInstrument &com = rig.port(7);
  // A WRITE to an output of an on-demand module sends the prompt with the value at once.
  rig.module("Set", header(7, 0, 100) + message(0, "") + message(1, R"t(SP\E(0)\C(13))t") + chan(0, 1, 2, "Sp"));
  ASSERT_EQ(rig.start(), 0);
  EXPECT_EQ(rig("WRITE Sp 25.5"), " ");
  EXPECT_EQ(com.received(), "SP25.5\r");
  EXPECT_EQ(rig("READ Sp"), "25.5") << "an output reads back what was written, without an exchange";
  EXPECT_EQ(com.received(), "");
}

// Hold mode: message 1 is polled over and over and the port stays with the module.
TEST(SerialEngine, HoldModuleKeepsItsPortAndParsesEachReplyOnce) {
  // Holder polls in the background and holds COM7, so the on-demand Other on the same port is
  // refused with 114 every time.
  SerialRig rig;
  PtyInstrument &com = rig.port(7);
  rig.module("Holder", header(7, 1, 100) + message(0, "") + message(1, "R", R"t(\E(0)"\C(013)")t") +
                           chan(0, 1, 1, "H"));
  rig.module("Other", header(7, 0, 100, 0) + message(0, "") + message(1, "W", R"t(\E(0)"\C(013)")t") +
                          chan(0, 1, 1, "W"));
  ASSERT_TRUE(rig.modules[0].hold());
  ASSERT_EQ(rig.start(), 0);
  int32_t handle = rig.engine().portOf(0).handle;
  // Each round sends a new value and the read returns exactly it, so no reply is parsed twice or
  // left behind.
  for (const char *value : {"1", "2", "3"}) {
    SCOPED_TRACE(value);
    rig.tick(); // sends R
    EXPECT_EQ(com.received(), "R");
    com.send(std::string(value) + "\r");
    ASSERT_TRUE(waitForBytes(handle, 2));
    rig.tick(); // parses
    EXPECT_EQ(rig("READ H"), value);
    EXPECT_EQ(rig("READ W"), "READ failed");
    EXPECT_EQ(rig.last(), 114);
  }
}

TEST(SerialEngine, ReceiveWindowKeepsTheNewest2996Bytes) {
  SerialRig rig;
  PtyInstrument &com = rig.port(7);
  rig.module("Window", header(7, 0, 100) + message(0, ""));
  ASSERT_EQ(rig.start(), 0);
  int32_t handle = rig.engine().portOf(0).handle;
  std::string stream;
  for (int i = 0; i < 3100; ++i)
    stream += static_cast<char>('a' + i % 26);
  // 2900 bytes now and 200 later make 3100; keeping the newest 2996 drops the first 104.
  com.send(stream.substr(0, 2900));
  ASSERT_TRUE(waitForBytes(handle, 2900));
  ASSERT_EQ(rig.engine().fillReceiveWindow(0), 0);
  com.send(stream.substr(2900));
  ASSERT_TRUE(waitForBytes(handle, 200));
  ASSERT_EQ(rig.engine().fillReceiveWindow(0), 0);
  const dev::serial::PortEntry &port = rig.engine().portOf(0);
  ASSERT_EQ(port.count, 2996u);
  EXPECT_EQ(std::string(port.buffer.begin(), port.buffer.begin() + 2996), stream.substr(104));
  // With nothing waiting on the port, fillReceiveWindow returns 1105 instead of 0.
  EXPECT_EQ(rig.engine().fillReceiveWindow(0), 1105) << "nothing waits";
}

TEST(SerialEngine, ValuesForMissingChannelsAreDroppedAndLocalChannelsCountReplies) {
  SerialRig rig;
  rig.port(7);
  // Field 5 names no channel of this module, so its 9 is dropped. Channel 2, in mode 5, counts
  // replies instead of taking the x, and channel 0 takes the last field.
  rig.module("Count", header(7, 0, 100, 0) + message(0, "") +
                          message(1, "Q", R"t(\E(5)"," \I1 \E(2)"," \I1 \E(0)"\C(013)")t") + chan(0, 1, 1, "V") +
                          chan(1, 1, 1) + chan(2, 1, 5, "N"));
  ASSERT_EQ(rig.start(), 0);
  // The count starts from the written 7 and rises by one for each parsed reply.
  EXPECT_EQ(rig("WRITE N 7"), " ");
  rig.reply(7, 5, "9,x,3\r");
  EXPECT_EQ(rig("READ V"), "3");
  EXPECT_EQ(rig("READ N"), "8");
  rig.clock.advance(1);
  rig.reply(7, 5, "9,x,4\r");
  EXPECT_EQ(rig("READ V"), "4");
  EXPECT_EQ(rig("READ N"), "9");
}

TEST(SerialEngine, BackgroundModuleWithoutMessageOneLeavesItsPortToOthers) {
  SerialRig rig;
  PtyInstrument &com = rig.port(7);
  // Lonely has only message 0, sent at start, and afterwards never claims COM7, so Busy's b goes
  // out every second tick.
  rig.module("Lonely", header(7, 1, 100) + message(0, "i"));
  rig.module("Busy", header(7, 1, 100) + message(0, "") + message(1, "b"));
  ASSERT_EQ(rig.start(), 0);
  EXPECT_EQ(com.received(), "i");
  std::string sent;
  for (int i = 0; i < 6; ++i)
    rig.tick(), sent += com.received();
  EXPECT_EQ(sent, "bbb");
}

} // namespace
} // namespace qvl::test

namespace qvl::test {
namespace {

// Three weeks and more after boot the millisecond count passes 2^31; the first exchange
// of a module must not take the idle time as not yet passed.
TEST(SerialEngine, FirstExchangeLongAfterBootNeedsNoIdleWait) {
  // With the clock just after boot, just past 2^31, or 256 ms before the wrap, the start-up
  // message must go out despite idle time 500, with no sleep at all.
  for (uint32_t start : {1000u, 0x80001000u, 0xFFFFFF00u}) {
    SCOPED_TRACE(start);
    SerialRig rig;
    rig.clock.set(start);
    PtyInstrument &com = rig.port(7);
    // Time-out 10, persistence 0, idle time 500, and message 0 is the only message.
    rig.module("Late", header(7, 0, 10, 0, 500) + message(0, "hello"));
    EXPECT_EQ(rig.start(), 0);
    EXPECT_EQ(com.received(), "hello");
    EXPECT_EQ(rig.waits->slept, 0u);
  }
}

} // namespace
} // namespace qvl::test
