// The bridge's parts that decide what is published and what runs: publish lists,
// payloads, the change filter, the command gate, and the reading of device replies.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/ini.h"
#include "services/mqtt/change_filter.h"
#include "services/mqtt/command_gate.h"
#include "services/mqtt/device_replies.h"
#include "services/mqtt/payload.h"
#include "services/mqtt/publish_list.h"
#include "services/mqtt/settings.h"
#include "tests/support/process.h"

namespace qvl::mqtt {
namespace {

TEST(PublishList, ReadsChannelsRangesAndIntervals) {
  struct Case {
    const char *text;
    bool ok;
    int16_t device;
    std::vector<std::string> channels;
    const char *range;
    uint32_t intervalMs;
  } cases[] = {
      {"3:Temp1,Temp2@0.5s", true, 3, {"Temp1", "Temp2"}, "", 500},
      {"3:30100", true, 3, {"30100"}, "", 0},
      {"12:120500-120519@250ms", true, 12, {}, "120500-120519", 250},
      {"3:Flow@2", true, 3, {"Flow"}, "", 2000},
      {"3:Flow@1m", true, 3, {"Flow"}, "", 60000},
      {"Temp1", false, 0, {}, "", 0},
      {"x:Temp1", false, 0, {}, "", 0},
      {"40000:Temp1", false, 0, {}, "", 0},
      {"3:", false, 0, {}, "", 0},
      {"3:Temp1,,Temp2", false, 0, {}, "", 0},
      {"3:Te/mp", false, 0, {}, "", 0},
      {"3:Temp1@0", false, 0, {}, "", 0},
      {"3:Temp1@-1s", false, 0, {}, "", 0},
      {"3:Temp1@2d", false, 0, {}, "", 0},
      {"3:a-b", false, 0, {}, "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    PublishList list;
    std::string why;
    ASSERT_EQ(parsePublishList(c.text, list, why), c.ok) << why;
    if (!c.ok) {
      EXPECT_FALSE(why.empty());
      continue;
    }
    EXPECT_EQ(list.device, c.device);
    EXPECT_EQ(list.channels, c.channels);
    EXPECT_EQ(list.range, c.range);
    EXPECT_EQ(list.intervalMs, c.intervalMs);
  }
  std::vector<PublishList> lists;
  std::string why;
  ASSERT_TRUE(parsePublishLists("  3:Temp1  4:40100-40104@1s ", lists, why));
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[1].device, 4);
  EXPECT_FALSE(parsePublishLists("3:Temp1 bad", lists, why));
  EXPECT_NE(why.find("bad"), std::string::npos);
}

TEST(Payload, NumbersTextsAndFailuresAreTold) {
  EXPECT_EQ(valuePayload(Sample{"21.5", 0, 0, 1000}, "C", ""), R"({"value":21.5,"time":1000,"outcome":0,"unit":"C"})");
  EXPECT_EQ(valuePayload(Sample{"0.004000", 0, 0, 1}, "", ""), R"({"value":0.004,"time":1,"outcome":0,"unit":""})");
  EXPECT_EQ(valuePayload(Sample{"OPEN \"A\"", 0, 0, 1}, "", ""),
            R"({"value":"OPEN \"A\"","time":1,"outcome":0,"unit":""})");
  // A failed read never carries a value, whatever text came with it.
  EXPECT_EQ(valuePayload(Sample{"READ failed", 105, 0, 1}, "g", "the exchange failed"),
            R"({"value":null,"time":1,"outcome":105,"error":"the exchange failed","unit":"g"})");
  EXPECT_EQ(valuePayload(Sample{"", -1, 5, 1}, "", "lost"), R"({"value":null,"time":1,"outcome":null,"router":5,"error":"lost","unit":""})");
  // Texts that only look like numbers to strtod stay texts; bytes outside ASCII are escaped.
  for (const char *text : {"inf", "nan", "0x10", " 5", "5 ", "1e999"})
    EXPECT_FALSE(numberOf(text)) << text;
  std::string out;
  appendJsonString(out, std::string("a\x01\xe9\n", 4));
  EXPECT_EQ(out, R"("a\u0001\u00e9\n")");
}

TEST(ChangeFilter, PublishesFirstChangesAndHeartbeats) {
  ChangeFilter filter(0.5, 10000);
  auto sample = [](const char *text, int32_t outcome = 0) { return Sample{text, outcome, 0, 0}; };
  EXPECT_TRUE(filter.admit("3/T", sample("20.0"), 0));
  EXPECT_FALSE(filter.admit("3/T", sample("20.4"), 100));  // inside the deadband
  EXPECT_TRUE(filter.admit("3/T", sample("20.6"), 200));   // beyond it, from the last published
  EXPECT_FALSE(filter.admit("3/T", sample("20.6"), 9000));
  EXPECT_TRUE(filter.admit("3/T", sample("20.6"), 10200)); // alive every 10 s
  EXPECT_TRUE(filter.admit("3/T", sample("", 105), 10300)); // a failure is news
  EXPECT_FALSE(filter.admit("3/T", sample("", 105), 10400));
  EXPECT_TRUE(filter.admit("3/T", sample("20.6"), 10500)); // and so is the recovery
  EXPECT_TRUE(filter.admit("3/S", sample("OPEN"), 0));
  EXPECT_TRUE(filter.admit("3/S", sample("SHUT"), 1));
  // Across the 32-bit wrap of the millisecond count.
  ChangeFilter wrap(0, 1000);
  EXPECT_TRUE(wrap.admit("k", sample("1"), 0xFFFFFF00u));
  EXPECT_FALSE(wrap.admit("k", sample("1"), 0xFFFFFFF0u));
  EXPECT_TRUE(wrap.admit("k", sample("1"), 0x00000400u));
  // Deadband 0: any numeric change.
  EXPECT_TRUE(wrap.admit("k", sample("1.0000001"), 0x00000401u));
}

TEST(CommandGate, OnlyListedCommandWordsPass) {
  std::set<std::string> allowed;
  std::string why;
  ASSERT_TRUE(CommandGate::parseAllowList("READ, aread SHOW", allowed, why));
  EXPECT_EQ(allowed, (std::set<std::string>{"ARE", "REA", "SHO"}));
  EXPECT_FALSE(CommandGate::parseAllowList("READ,WR1TE", allowed, why));
  EXPECT_FALSE(CommandGate::parseAllowList("RE", allowed, why));
  ASSERT_TRUE(CommandGate::parseAllowList("READ,SHOW", allowed, why));
  CommandGate gate(allowed);
  struct Case {
    const char *line;
    bool allowed;
  } cases[] = {
      {"READ Temp1", true},  {"read 30100-30104", true}, {"REAXYZ Temp1", true}, {",SHOW Temp1", true},
      {"WRITE Valve 1", false}, {"DEFINE 30100 N=X", false}, {"RE", false}, {"", false},
      {"1READ", false},       {"R EAD", false},           {"CHW 5 NONE", false},  {"  WRI Valve 1", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(gate.allows(c.line), c.allowed);
  }
}

TEST(CommandGate, ARedeliveryIsAnsweredFromTheKeptAnswer) {
  CommandGate gate({"REA"}, 2);
  std::string a = CommandGate::key("reply/x", "1"), b = CommandGate::key("reply/x", "2"),
              c = CommandGate::key("reply/y", "1");
  EXPECT_EQ(gate.arrive(a), CommandGate::Seen::New);
  EXPECT_EQ(gate.arrive(a), CommandGate::Seen::Running);
  gate.answered(a, Answer{"21.5", 0, 0, ""});
  EXPECT_EQ(gate.arrive(a), CommandGate::Seen::Answered);
  EXPECT_EQ(gate.answer(a)->text, "21.5");
  EXPECT_EQ(gate.arrive(b), CommandGate::Seen::New);
  gate.answered(b, Answer{});
  EXPECT_EQ(gate.arrive(c), CommandGate::Seen::New); // same correlation, other requester
  gate.answered(c, Answer{});
  EXPECT_EQ(gate.answer(a), nullptr); // the oldest answer gave way
  EXPECT_EQ(gate.arrive(a), CommandGate::Seen::New);
  gate.forget(a);
  EXPECT_EQ(gate.arrive(a), CommandGate::Seen::New);
}

TEST(DeviceReplies, AreReadWithEchoAndAnySeparator) {
  EXPECT_EQ(separatorFrom("RP=20"), " ");
  EXPECT_EQ(separatorFrom("DCO,RP=2C"), ",");
  EXPECT_EQ(separatorFrom("RP=3B3B"), ";;");
  EXPECT_EQ(separatorFrom("RP=00"), "");
  EXPECT_EQ(separatorFrom("DCONFIG failed"), " ");

  ShownChannel shown;
  ASSERT_TRUE(parseShow("30100 N=Temp1 E=1 M=1 U=degC", " ", shown));
  EXPECT_EQ(shown.full, "30100");
  EXPECT_EQ(shown.name, "Temp1");
  EXPECT_EQ(shown.unit, "degC");
  ASSERT_TRUE(parseShow("SHO,30102,N=,E=0,U=", ",", shown));
  EXPECT_EQ(shown.full, "30102");
  EXPECT_EQ(shown.name, "");
  EXPECT_FALSE(shown.enabled);
  EXPECT_FALSE(parseShow("SHOW failed", " ", shown));
  EXPECT_FALSE(parseShow("", " ", shown));

  EXPECT_EQ(valueOf("21.5", " ", "30100"), "21.5");
  EXPECT_EQ(valueOf("REA 30100 21.5", " ", "30100"), "21.5");
  EXPECT_EQ(valueOf("REA,30100,21.5", ",", "30100"), "21.5");
  EXPECT_EQ(valueOf("REA 30101 21.5", " ", "30100"), "REA 30101 21.5");

  EXPECT_EQ(rangeValues("1 2 3 4 5 6", " "), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  EXPECT_EQ(rangeValues("1,2,3,4,5 6", ","), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  EXPECT_EQ(rangeValues("REA 30100 1 REA 30101 2", " "), (std::vector<std::string>{"1", "2"}));

  EXPECT_EQ(listedNames("Flow,Level,Pos,Temp1,Temp2 Weight", ","),
            (std::vector<std::string>{"Flow", "Level", "Pos", "Temp1", "Temp2", "Weight"}));
  EXPECT_TRUE(listedNames("-", " ").empty());
  EXPECT_EQ(channelNumbers("ALA M 30500 30501", " "), (std::vector<std::string>{"30500", "30501"}));
  EXPECT_TRUE(channelNumbers("-", " ").empty());
}

TEST(Settings, TheIniSectionAndItsMistakes) {
  Settings s;
  std::string why;
  IniFile ini = IniFile::parse("[MQTT]\nBroker=broker.lab:1884\nSite=hall2\nPublish=3:Temp1@2s 4:Flow\n"
                               "Every=30\nPoll=500ms\nDeadband=0.1\nAllow=READ,SHOW\nKeepalive=20\n"
                               "[Device3]\nModule0=Balance\n[Device4]\n[DeviceX]\n[Device12]\n");
  ASSERT_TRUE(applyIni(ini, s, why)) << why;
  EXPECT_EQ(s.host, "broker.lab");
  EXPECT_EQ(s.brokerPort(), 1884);
  EXPECT_EQ(s.site, "hall2");
  EXPECT_EQ(s.publish.size(), 2u);
  EXPECT_EQ(s.everyMs, 30000u);
  EXPECT_EQ(s.pollMs, 500u);
  EXPECT_EQ(s.allowed, (std::set<std::string>{"REA", "SHO"}));
  EXPECT_EQ(s.keepaliveS, 20);
  EXPECT_EQ(configuredDevices(ini), (std::vector<int16_t>{3, 4, 12}));
  for (const char *bad : {"Broker=:1883", "Broker=host:99999", "Every=soon", "Deadband=-1", "Allow=READ,1",
                          "Keepalive=1", "Publish=3"}) {
    SCOPED_TRACE(bad);
    Settings t;
    EXPECT_FALSE(applyIni(IniFile::parse(std::string("[MQTT]\n") + bad + "\n"), t, why));
    EXPECT_NE(why.find("[MQTT]"), std::string::npos);
  }
  for (const char *site : {"", "a/b", "a+", "#", "tab\there"})
    EXPECT_FALSE(validSite(site)) << site;
  EXPECT_TRUE(validSite("hall-2.north"));
  Settings tls;
  tls.caFile = "ca.crt";
  EXPECT_EQ(tls.brokerPort(), 8883);
}

TEST(Settings, APasswordFileOthersCanReadIsRefused) {
  test::ScratchDir dir;
  dir.write("pw", "secret\nignored\n");
  std::string password, why;
  ::chmod(dir.file("pw").c_str(), 0644);
  EXPECT_FALSE(readPasswordFile(dir.file("pw"), password, why));
  EXPECT_NE(why.find("0600"), std::string::npos);
  EXPECT_EQ(why.find("secret"), std::string::npos);
  ::chmod(dir.file("pw").c_str(), 0600);
  ASSERT_TRUE(readPasswordFile(dir.file("pw"), password, why)) << why;
  EXPECT_EQ(password, "secret");
  dir.write("empty", "\n");
  ::chmod(dir.file("empty").c_str(), 0600);
  EXPECT_FALSE(readPasswordFile(dir.file("empty"), password, why));
  EXPECT_FALSE(readPasswordFile(dir.file("missing"), password, why));
  EXPECT_FALSE(readPasswordFile(dir.path(), password, why));
}

} // namespace
} // namespace qvl::mqtt
