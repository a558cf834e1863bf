// Device sessions against a real lab: qvlroute, serqvl with a thermometer played by
// qvlsim, a module of 100 local channels and a monitor module, a device whose 30 slots
// all hold monitors, and the test device program for replies that come late or never.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <set>
#include <thread>

#include "client/connection.h"
#include "tests/support/instruments.h"
#include "tests/support/process.h"

namespace qvl::client {
namespace {

using test::Instruments;
using test::RouterFixture;

// The simulated instrument on port 3 stays silent on the select prompt. It answers T? after 10 ms
// with two comma-separated numbers, one starting 21. and one 18., which is why the readings below
// are bounded to those ranges.
constexpr const char *kSim = R"(port 3
silent "S\r"
reply "T?\r" "21.{count},18.{count}\r" delay 10
)";

// Port 3 at 19200 baud; the T? message feeds two channels, Temp1 (chan0) and Temp2 (chan1), both
// bound to Message2.
constexpr const char *kThermo = R"qvd([COMMUNICATIONS]
PORT=3
BAUD=19200
BITS=8
PARITY=0
stopbits=1
[MODULE]
readmode=1
timeout=500
persistence=5000
idletime=200
[Message0]
name=none
[Message1]
name=select
prompt=S\C(13)
[Message2]
name=temperatures
prompt=T?\C(13)
parse=\E(0)"," \I1 \E(1)"\C(013)"
[chan0]
Message=2
mode=1
name=Temp1
[chan1]
Message=2
mode=1
name=Temp2
)qvd";

// 100 local channels without a port: values are what is written to them.
std::string manyQvd() {
  // Each of the 100 channels is bound to Message1, the local one, with mode 5, and PORT=0 opens no
  // port.
  std::string text = "[COMMUNICATIONS]\nPORT=0\n[MODULE]\nreadmode=0\n[Message0]\nname=none\n[Message1]\nname=local\n";
  for (int i = 0; i < 100; ++i)
    text += "[chan" + std::to_string(i) + "]\nMessage=1\nmode=5\n";
  return text;
}

std::string labIni() {
  // The tests address channels as 30000 + 100 × slot + index: Temp1 is 30000, the local channels
  // start at 30100, the monitors at 30500, and Many7 is 30107. Device 4 has a monitor in each of
  // 30 slots; devices 5 and 6 both run the test device program.
  std::string ini = "[Device3]\nModule0=Thermo\nModule1=Many\nModule5=Monitor\n"
                    "[SERQVL.Thermo]\nQVDFile=thermo.qvd\n[SERQVL.Many]\nQVDFile=many.qvd\n[Device4]\n";
  for (int slot = 0; slot < 30; ++slot)
    ini += "Module" + std::to_string(slot) + "=Monitor\n";
  ini += "[Device5]\nProgram=" + test::buildPath("bin/test_device") + "\n";
  ini += "[Device6]\nProgram=" + test::buildPath("bin/test_device") + "\n";
  return ini;
}

// Waits for a condition with a generous bound; the condition says when it holds.
bool eventually(const std::function<bool()> &holds, int seconds = 30) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (holds())
      return true;
    // Polls every 50 ms and checks once more after the deadline, so a condition that comes true at
    // the last moment still counts.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return holds();
}

int64_t nowMs() {
  // Wall-clock milliseconds, the scale of Value::wallMs, used to bound when a value was stamped.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class ClientLab : public ::testing::Test {
protected:
  void SetUp() override {
    // The simulator comes up before the router; TearDown stops them in the reverse order.
    sim_ = std::make_unique<Instruments>(kSim);
    ASSERT_TRUE(sim_->ready()) << sim_->log();
    router_ = std::make_unique<RouterFixture>(labIni());
    ASSERT_TRUE(router_->listening());
    router_->dir().write("thermo.qvd", kThermo);
    router_->dir().write("many.qvd", manyQvd());
  }
  void TearDown() override {
    router_.reset();
    sim_.reset();
  }
  // A command sent by another client of the device (its own connection and handle).
  void other(const std::string &line) {
    // A fresh Connection, so a setting it changes reaches the session under test only through the
    // device, as another client's change would.
    Device d = Connection().device(3);
    Reply r = d.command(line);
    ASSERT_TRUE(r.ok()) << line << ": " << r.status.describe() << " " << r.text;
  }
  // The thermometer has been read in the background: its values are current.
  void awaitThermometer(Device &d) {
    // Temp1 has a number only once the router has polled the thermometer.
    ASSERT_TRUE(eventually([&] { return d.readOne("Temp1").number.has_value(); })) << d.readOne("Temp1").status.describe();
  }

  std::unique_ptr<Instruments> sim_;
  std::unique_ptr<RouterFixture> router_;
  Connection connection_;
};

TEST_F(ClientLab, ReadsWritesShowsAndDescribes) {
  Device d = connection_.device(3);
  awaitThermometer(d);
  int64_t before = nowMs();
  // The range 30000-30001 expands to two values, so three specifiers give four: Temp1, then 30000
  // and 30001 (Temp1 and Temp2), then 30100.
  std::vector<Value> values = d.read({"Temp1", "30000-30001", "30100"});
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[0].channel, "Temp1");
  ASSERT_TRUE(values[0].number) << values[0].text;
  EXPECT_GE(*values[0].number, 21.0);
  EXPECT_GE(values[0].wallMs, before);
  EXPECT_LE(values[0].wallMs, nowMs());
  ASSERT_TRUE(values[1].number && values[2].number);
  EXPECT_GE(*values[2].number, 18.0) << "the range gives Temp1 then Temp2";
  EXPECT_LT(*values[2].number, 19.0);
  EXPECT_TRUE(values[3].ok()) << "a local channel never written reads as nothing";
  EXPECT_EQ(values[3].text, "");

  EXPECT_TRUE(d.write("30100", "42.5").ok());
  Value v = d.readOne("30100");
  ASSERT_TRUE(v.ok()) << v.status.describe();
  EXPECT_EQ(v.number, 42.5);
  // A text that is not a number is kept as text with no number.
  EXPECT_TRUE(d.write("30101", "open").ok());
  EXPECT_EQ(d.readOne("30101").text, "open");
  EXPECT_FALSE(d.readOne("30101").number.has_value());

  EXPECT_TRUE(d.define("30100", {{'N', "SetPoint"}, {'U', "degC"}}).ok());
  // Showing by the new name gives back the channel number it was defined on.
  Result<Shown> shown = d.show("SetPoint");
  ASSERT_TRUE(shown.ok()) << shown.status.describe() << " " << shown.reply;
  EXPECT_EQ(shown.value.channel, "30100");
  EXPECT_EQ(shown.value.attributes['N'], "SetPoint");
  EXPECT_EQ(shown.value.attributes['U'], "degC");
  // The second argument limits the reply to the one attribute letter.
  Result<Shown> one = d.show("30000", "N");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one.value.attributes, (std::map<char, std::string>{{'N', "Temp1"}}));

  Result<Described> input = d.describe("Temp1"), local = d.describe("SetPoint");
  ASSERT_TRUE(input.ok() && local.ok());
  EXPECT_TRUE(input.value.readable);
  EXPECT_FALSE(input.value.writable);
  EXPECT_TRUE(local.value.writable);

  // Failures are values with the registry's codes, and the session goes on.
  EXPECT_EQ(d.readOne("NoSuchName").status, Status::device(311));
  EXPECT_EQ(d.show("30299").status, Status::device(300)) << "slot 2 is empty";
  EXPECT_EQ(d.write("NoSuchName", "5"), Status::device(321));
  // The value holds blanks, which are command separators, so the client refuses it before sending
  // and the channel keeps 42.5.
  Status bad = d.write("30100", "1 CHW 5 NONE");
  EXPECT_TRUE(bad.is(ClientCode::kBadWord)) << bad.describe();
  EXPECT_EQ(d.readOne("30100").number, 42.5) << "the refused word reached nothing";
  // A range given high to low is the device's outcome 312.
  EXPECT_EQ(d.readOne("30102-30101").status, Status::device(312));
}

TEST_F(ClientLab, ChannelsOfAHundredNamedChannelsAreReadWhole) {
  Device d = connection_.device(3);
  Result<std::vector<Channel>> few = d.channels();
  ASSERT_TRUE(few.ok()) << few.status.describe() << " " << few.reply;
  std::set<std::string> names;
  for (const Channel &c : few.value)
    names.insert(c.name);
  EXPECT_EQ(names, (std::set<std::string>{"Temp1", "Temp2"}));

  // Naming all 100 local channels makes LIST C longer than the router carries, so channels() must
  // gather them another way.
  for (int i = 0; i < 100; ++i) {
    std::string name = "Many" + std::to_string(i);
    ASSERT_TRUE(d.define(std::to_string(30100 + i), {{'N', name}}).ok()) << name;
  }
  ASSERT_EQ(d.command("LIST C").status, Status::device(30)) << "the plain list is past the reply bound";
  // A monitor channel with a name is no ordinary channel.
  ASSERT_TRUE(d.define("30500", {{'N', "Watch"}}).ok());

  auto check = [&](const char *how) {
    SCOPED_TRACE(how);
    Result<std::vector<Channel>> all = d.channels();
    ASSERT_TRUE(all.ok()) << all.status.describe() << " " << all.reply;
    // 100 named local channels plus Temp1 and Temp2; the named monitor channel Watch is left out.
    ASSERT_EQ(all.value.size(), 102u);
    std::set<std::string> got;
    for (const Channel &c : all.value) {
      got.insert(c.name);
      EXPECT_EQ(c.shown.attributes.at('N'), c.name);
    }
    EXPECT_EQ(got.count("Many0") + got.count("Many99") + got.count("Temp1"), 3u);
    EXPECT_EQ(got.count("Watch"), 0u);
    auto many7 = std::find_if(all.value.begin(), all.value.end(), [](const Channel &c) { return c.name == "Many7"; });
    ASSERT_NE(many7, all.value.end());
    EXPECT_EQ(many7->shown.channel, "30107");
  };
  check("echo off, blank separator");
  // Echo and the reply separator are changed by another client, and the same session must still
  // read the list whole.
  other("COPTIONS E=1");
  other("CCONFIG RP=2C");
  check("echo on, comma separator");
}

TEST_F(ClientLab, AChannelNamedLikeTheEchoWordIsListedOnce) {
  Device d = connection_.device(3);
  ASSERT_TRUE(d.define("30100", {{'N', "LIS"}}).ok());
  for (const char *echo : {"COPTIONS E=0", "COPTIONS E=1"}) {
    SCOPED_TRACE(echo);
    other(echo);
    // Names are listed in sorted order: "LIS" comes first, where the echo word stands.
    Result<std::vector<Channel>> all = d.channels();
    ASSERT_TRUE(all.ok()) << all.status.describe();
    std::multiset<std::string> names;
    for (const Channel &c : all.value)
      names.insert(c.name);
    EXPECT_EQ(names, (std::multiset<std::string>{"LIS", "Temp1", "Temp2"}));
  }
  ASSERT_TRUE(d.define("30100", {{'N', ""}}).ok());
  Result<std::vector<Channel>> all = d.channels();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.value.size(), 2u) << "with echo on, LIS is the echo word when no channel has that name";
}

TEST_F(ClientLab, ModulesPastTheReplyBoundAreReadInRanges) {
  Device d = connection_.device(4);
  // Thirty monitor modules make DHW too long for the router (device outcome 30), so modules() has
  // to ask in ranges.
  ASSERT_EQ(d.command("DHW").status, Status::device(30));
  // The loop runs with the device as started, with echo on, and with a two-byte reply separator,
  // each set through a separate connection.
  for (const char *setting : {"", "COPTIONS E=1", "CCONFIG RP=3B3B"}) {
    SCOPED_TRACE(setting);
    if (*setting) {
      Reply r = Connection().device(4).command(setting);
      ASSERT_TRUE(r.ok()) << r.text;
    }
    Result<std::vector<Module>> modules = d.modules();
    ASSERT_TRUE(modules.ok()) << modules.status.describe() << " " << modules.reply;
    ASSERT_EQ(modules.value.size(), 30u);
    for (int slot = 0; slot < 30; ++slot) {
      EXPECT_EQ(modules.value[slot].slot, slot);
      EXPECT_EQ(modules.value[slot].type, "Monitor");
      EXPECT_EQ(modules.value[slot].channels, 20);
    }
  }
  Device lab = connection_.device(3);
  Result<std::vector<Module>> few = lab.modules();
  ASSERT_TRUE(few.ok());
  // Empty slots are left out: device 3 lists only slots 0, 1 and 5, each with its channel count.
  EXPECT_EQ(few.value, (std::vector<Module>{{0, "Thermo", 2}, {1, "Many", 100}, {5, "Monitor", 20}}));
}

TEST_F(ClientLab, AlarmListsAndMarks) {
  Device d = connection_.device(3);
  awaitThermometer(d);
  Result<Alarms> none = d.alarms();
  ASSERT_TRUE(none.ok()) << none.status.describe() << " " << none.reply;
  EXPECT_TRUE(none.value.monitors.empty());
  EXPECT_TRUE(none.value.inputs.empty());

  // Two monitors on the thermometer's channels: the marks below show 30500, named HOT, giving a
  // high alarm on Temp1, and the unnamed 30501 giving a low one on 30001.
  ASSERT_TRUE(d.define("30500", {{'T', "H"}, {'S', "10"}, {'O', "5"}, {'C', "30000"}, {'E', "1"}, {'N', "HOT"}}).ok());
  ASSERT_TRUE(d.define("30501", {{'T', "L"}, {'S', "50"}, {'O', "55"}, {'C', "30001"}, {'E', "1"}}).ok());
  for (const char *setting : {"", "COPTIONS E=1", "CCONFIG RP=2C"}) {
    SCOPED_TRACE(setting);
    if (*setting)
      other(setting);
    Result<Alarms> tripped;
    // Monitors trip in the background, so the test polls until both show.
    ASSERT_TRUE(eventually([&] {
      tripped = d.alarms();
      return tripped.ok() && tripped.value.monitors.size() == 2;
    })) << tripped.status.describe() << " " << tripped.reply;
    // A monitor without a name is listed by its number.
    EXPECT_EQ(tripped.value.monitors, (std::vector<Alarms::Monitor>{{"30500", "HOT"}, {"30501", "30501"}}));
    EXPECT_EQ(tripped.value.inputs, (std::vector<std::string>{"30000", "30001"}));
    Result<std::vector<std::string>> count = d.alarmList('T');
    ASSERT_TRUE(count.ok());
    EXPECT_EQ(count.value, std::vector<std::string>{"2"});
    // Three values: Temp1, then 30000 and 30001 from the range, each with the marks of the monitor
    // that watches it.
    std::vector<Value> marked = d.read({"Temp1", "30000-30001"});
    ASSERT_EQ(marked.size(), 3u);
    EXPECT_EQ(marked[0].alarms, (std::vector<AlarmMark>{{"HOT", true}}));
    EXPECT_TRUE(marked[0].number.has_value()) << marked[0].text;
    EXPECT_EQ(marked[2].alarms, (std::vector<AlarmMark>{{"30501", false}}));
    // With false as the second argument the read carries no alarm marks.
    EXPECT_TRUE(d.readOne("Temp1", false).alarms.empty()) << "READ gives no marks";
  }
}

TEST_F(ClientLab, ASeparatorChangedByAnotherClientIsLearntAgain) {
  Device d = connection_.device(3);
  awaitThermometer(d);
  ASSERT_TRUE(d.write("30100", "1").ok());
  ASSERT_TRUE(d.write("30101", "2").ok());
  ASSERT_TRUE(d.define("30100", {{'N', "One"}}).ok());
  // formsLearnt() counts how often the session has learnt the reply form; the commands so far
  // needed one learning.
  uint32_t learnt = d.formsLearnt();
  EXPECT_EQ(learnt, 1u);

  auto readsRight = [&](const char *how) {
    SCOPED_TRACE(how);
    std::vector<Value> v = d.read({"30100-30101", "One", "Temp1"});
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0].number, 1.0) << v[0].text << " " << v[0].status.describe();
    EXPECT_EQ(v[1].number, 2.0) << v[1].text;
    EXPECT_EQ(v[2].number, 1.0) << v[2].text;
    EXPECT_TRUE(v[3].number.has_value()) << v[3].text;
    Result<Shown> s = d.show("One");
    ASSERT_TRUE(s.ok()) << s.status.describe() << " " << s.reply;
    EXPECT_EQ(s.value.channel, "30100");
    EXPECT_EQ(s.value.attributes['N'], "One");
  };
  readsRight("as started");
  // A SHOW reply under another separator shows the change: learnt again once.
  auto showLearns = [&](const char *how) {
    SCOPED_TRACE(how);
    uint32_t before = d.formsLearnt();
    Result<Shown> s = d.show("30100");
    ASSERT_TRUE(s.ok()) << s.status.describe() << " " << s.reply;
    EXPECT_EQ(s.value.attributes['N'], "One");
    EXPECT_EQ(d.formsLearnt(), before + 1);
  };
  // The separator is changed by another client, so the session sees the change only in a reply.
  other("CCONFIG RP=2C");
  showLearns("comma");
  readsRight("comma");
  other("COPTIONS E=1");
  other("CCONFIG RP=3B3B");
  showLearns("echo and two bytes");
  readsRight("echo and two bytes");
  // Echo is off again, and the reads must follow without a SHOW first.
  other("COPTIONS E=0");
  readsRight("two bytes without echo");

  // Command-part separators changed under the session: its lines are built again.
  other("CCONFIG CP=3B");
  EXPECT_TRUE(d.write("30101", "3").ok());
  EXPECT_EQ(d.readOne("30101").number, 3.0);
  EXPECT_TRUE(d.write("30101", "2").ok());
  // Puts the earlier command-part separators back, with the words joined by the separator just
  // set, because the device now splits on it.
  Device o = Connection().device(3);
  ASSERT_TRUE(o.command("CCONFIG;CP=202C").ok());

  // An empty separator runs the values of a range together: refused, one channel reads.
  other("CCONFIG RP=00");
  std::vector<Value> v = d.read({"30100-30101", "One"});
  ASSERT_EQ(v.size(), 2u);
  // Values run together cannot be told apart, so the range is refused while the single channel in
  // the same call still reads.
  EXPECT_TRUE(v[0].status.is(ClientCode::kRunTogether)) << v[0].status.describe() << " " << v[0].text;
  EXPECT_EQ(v[1].number, 1.0);
  other("CCONFIG RP=20");
  readsRight("back to a blank");

  // A CCONFIG through the session itself makes it learn before its next command.
  ASSERT_TRUE(d.command("CCONFIG RP=2A2A").ok());
  learnt = d.formsLearnt();
  Result<Shown> s = d.show("One");
  ASSERT_TRUE(s.ok()) << s.status.describe();
  EXPECT_EQ(d.formsLearnt(), learnt + 1);
  readsRight("set by the session");
}

TEST_F(ClientLab, ARouterKilledAndStartedAgain) {
  Device d = connection_.device(3);
  awaitThermometer(d);
  EXPECT_EQ(d.connections(), 1u);
  // stop() gives a wait status whose low seven bits hold the signal that ended the router.
  ASSERT_EQ(router_->stop(SIGKILL) & 0x7f, SIGKILL);
  // The device may answer over its link until it sees the router go; then the loss is
  // the router's.
  Value v;
  ASSERT_TRUE(eventually([&] {
    v = d.readOne("Temp1");
    return !v.ok();
  }));
  EXPECT_EQ(v.status.source, Source::kRouter) << v.status.describe();
  // Which router code comes depends on where the loss is seen; any of these three is accepted.
  EXPECT_TRUE(v.status.code == 1 || v.status.code == 5 || v.status.code == 6) << v.status.describe();
  EXPECT_FALSE(d.readOne("Temp1").ok()) << "no router: the session gives the router's code";

  ASSERT_TRUE(router_->restart());
  ASSERT_TRUE(eventually([&] {
    v = d.readOne("Temp1");
    return v.ok() && v.number.has_value();
  })) << v.status.describe() << " " << v.text;
  EXPECT_GE(*v.number, 21.0);
  // The session made a second connection after the restart.
  EXPECT_EQ(d.connections(), 2u);
  Result<Shown> s = d.show("Temp2");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value.channel, "30001");
}

TEST_F(ClientLab, SessionsOfDifferentDevicesDoNotWaitForEachOther) {
  std::atomic<bool> stop{false};
  // The options give a 120000 ms wait and a stop flag; setting the flag ends the slow command
  // early with kStopped.
  Connection patient({120000, &stop});
  std::atomic<bool> slowDone{false};
  Reply slow;
  std::thread waiting([&] {
    Device d5 = patient.device(5);
    slow = d5.command("SLOW 60000");
    slowDone = true;
  });
  Device d6 = connection_.device(6);
  // Device 6 gives back each outcome it is told to, twenty times, while device 5 is still inside
  // its 60000 ms command.
  for (int i = 0; i < 20; ++i) {
    Reply r = d6.command("OUTCOME " + std::to_string(i));
    ASSERT_TRUE(r.status == Status::device(i)) << r.status.describe();
    EXPECT_EQ(r.text, "outcome:" + std::to_string(i));
    EXPECT_EQ(r.outcome, i);
  }
  EXPECT_FALSE(slowDone) << "device 6 answered twenty times while device 5 was still busy";
  stop = true;
  waiting.join();
  EXPECT_TRUE(slow.status.is(ClientCode::kStopped)) << slow.status.describe();
}

// Sessions made and ended on several threads open and close handles in libqvlroute's
// table while other sessions wait in it.
TEST_F(ClientLab, SessionsOpenAndCloseOnManyThreadsWhileOthersWait) {
  std::atomic<bool> stop{false};
  std::thread waiting([&] {
    Device d5 = Connection({120000, &stop}).device(5);
    d5.command("SLOW 60000");
  });
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  // Even threads send OUTCOME to device 6 and odd ones read device 4's thirty modules. Each thread
  // opens and closes a session ten times, so 4 × 10 tries must all succeed.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (t % 2 == 0) {
          Device d6 = connection_.device(6);
          Reply r = d6.command("OUTCOME " + std::to_string(t * 100 + i));
          good += r.text == "outcome:" + std::to_string(t * 100 + i) ? 1 : 0;
        } else {
          Device d4 = connection_.device(4);
          Result<std::vector<Module>> m = d4.modules();
          good += m.ok() && m.value.size() == 30 ? 1 : 0;
        }
      }
    });
  for (std::thread &t : threads)
    t.join();
  stop = true;
  waiting.join();
  EXPECT_EQ(good, 40);
}

TEST_F(ClientLab, AReplyThatComesLateIsDroppedAndFailuresWithoutOutcomeAreJudged) {
  // A 300 ms wait is shorter than the 1500 ms the slow command takes.
  Device hasty = Connection({300, nullptr}).device(5);
  Reply late = hasty.command("SLOW 1500");
  EXPECT_TRUE(late.status.is(ClientCode::kNoReplyInTime)) << late.status.describe();
  // Each command waits behind the slow one until it has run; whichever is answered in
  // time gets its own reply, never the late one nor another that timed out.
  int n = 0;
  Reply next;
  ASSERT_TRUE(eventually([&] {
    // Commands sent while the slow one still runs time out as well. The loop stops at the first
    // reply from the device, and n ties that reply to its own command.
    next = hasty.command("OUTCOME " + std::to_string(++n));
    return next.ok() || next.status.source == Source::kDevice;
  }));
  EXPECT_EQ(next.text, "outcome:" + std::to_string(n));
  EXPECT_EQ(next.status, Status::device(n));

  Device d = connection_.device(5);
  Reply plain = d.command("HELLO");
  EXPECT_EQ(plain.text, "echo:HELLO");
  // HELLO carries no outcome (-1) and its text names no failure, so it is judged a success.
  EXPECT_EQ(plain.outcome, -1);
  EXPECT_TRUE(plain.ok());
  Reply crash = d.command("CRASH");
  // The device program ending shows as router code 5, both in the status and in routerCode.
  EXPECT_EQ(crash.status, Status::router(5));
  EXPECT_EQ(crash.routerCode, 5);
  EXPECT_EQ(d.command("OUTCOME 0").text, "outcome:0") << "the device is started again";
}

} // namespace
} // namespace qvl::client
