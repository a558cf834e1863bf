// The setup library's rules over a router of the test's own that answers like devices:
// what is sent to devices, and the table's states.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>

#include "setup/library.h"
#include "setup/setup_file.h"
#include "tests/support/process.h"

namespace {

using namespace qvl::setup;

struct FakeDevice {
  std::map<std::string, std::string> shows; // SHO argument → reply
  int failingReports = 0;                   // "rep" answers 201 this many times
  std::string dhw;                          // the answer to DHW (and to any range not below)
  std::map<std::string, std::string> dhwRanges; // "DHW 0-9" → its answer
  bool echo = false; // option E on: replies carry the echo words
  bool silentOnShow = false; // SHO gets no reply at all
  std::string separator = " "; // the reply-part separator (CCONFIG RP) the device has
  std::optional<std::string> report; // when set, the answer to "rep" (as the device sent it)
  int formsLearnt = 0;         // how often its settings were asked (DCONFIG)
};

// Replies as a device builds them: the words of an item joined by its separator.
std::string joined(const std::string &item, const std::string &separator) {
  std::string out;
  for (char c : item)
    out += c == ' ' ? separator : std::string(1, c);
  return out;
}

class FakeRouter : public RouterAccess {
public:
  int16_t open() override { return openCode; }
  void close() override {}
  int16_t send(int16_t device, const std::string &line) override {
    sent.push_back(std::to_string(device) + ":" + line);
    return 0;
  }
  int16_t ask(int16_t device, const std::string &line, Answer &answer) override {
    sent.push_back(std::to_string(device) + ":" + line);
    FakeDevice &d = devices[device];
    std::string text;
    if (line == "ERR")
      text = joined(d.echo ? "ERR 0 0" : "0 0", d.separator);
    else if (line == "rep" && d.report)
      text = *d.report;
    else if (line == "rep")
      text = joined((d.echo ? "REP 0 " : "") + std::string(d.failingReports > 0 ? (--d.failingReports, "201") : "0"),
                    d.separator);
    else if (line.rfind("SHO ", 0) == 0 && d.silentOnShow)
      return QVS_NO_REPLY_IN_TIME;
    else if (line.rfind("SHO ", 0) == 0)
      text = d.shows.count(line.substr(4)) ? joined((d.echo ? "SHO " : "") + d.shows[line.substr(4)], d.separator)
                                           : "SHOW failed";
    else if (line.rfind("DHW", 0) == 0)
      text = d.dhwRanges.count(line) ? d.dhwRanges[line] : d.dhw;
    else
      return QVS_NO_REPLY_IN_TIME;
    answer.text = text;
    answer.outcome = qvl::client::judgeOutcome(text, -1, "");
    return 0;
  }
  // As the real router: a device's defaults until its settings were asked.
  int16_t form(int16_t device, bool again, qvl::client::ReplyForm &form) override {
    FakeDevice &d = devices[device];
    if (again) {
      ++d.formsLearnt;
      learnt[device] = d.separator;
    }
    form.separator = learnt.count(device) ? learnt[device] : " ";
    form.prefix = std::to_string(device);
    return 0;
  }
  std::vector<std::string> take() { return std::exchange(sent, {}); }

  int16_t openCode = 0;
  std::map<int, FakeDevice> devices;
  std::map<int, std::string> learnt; // the separator each device's replies are read with
  std::vector<std::string> sent;
};

// One shared table and two processes that use it.
class Setups : public ::testing::Test {
protected:
  Setups() {
    initialiseTable(*table);
    devices().dhw = "01 Probe 0 5 02 Probe 0 5";
  }
  FakeDevice &devices(int device = 3) { return routerA.devices[device]; }
  std::string file(const std::string &name, const std::string &text) {
    dir.write(name, text);
    return dir.file(name);
  }
  std::string lines(std::initializer_list<std::string> list) {
    std::string text;
    for (const std::string &l : list)
      text += l + "\r\n";
    return text;
  }

  qvl::test::ScratchDir dir;
  std::unique_ptr<SharedTable> table = std::make_unique<SharedTable>();
  FakeRouter routerA, routerB;
  Library a{*table, routerA};
  Library b{*table, routerB}; // another process
  std::string name;
};

TEST_F(Setups, LoadingDefinesEachChannelOnceAfterReadingTheDeviceErrors) {
  std::string spec = file("Oven.qvs", lines({"F 01 QVSLIB 6.00", "D the oven", "A 30101 N=Temp E=1 U=degC",
                                              "A 30101 N=Again E=1 U=", "B 40102 N= E=0 U=", "U 30103 N= E=0 U=",
                                              "A 30102 N=Fan E=1 U="}) +
                                       "A 30104 N=Lost E=1 U=");
  EXPECT_EQ(a.load(spec, name, false), QVS_LOADED);
  EXPECT_EQ(name, "Oven");
  EXPECT_EQ(routerA.take(), (std::vector<std::string>{"3:ERR", "3:DEF 30101 N=Temp E=1 U=degC", "3:rep",
                                                     "4:ERR", "4:DEF 40102 N= E=0 U=", "4:rep",
                                                     "3:DEF 30102 N=Fan E=1 U=", "3:rep"}));
  std::vector<SetupChannel> list;
  ASSERT_EQ(a.summary("OVEN", list), 0);
  ASSERT_EQ(list.size(), 4u); // sorted; the repeated channel and the cut-off last line are not in it
  EXPECT_EQ(list[0].channel, 101);
  EXPECT_EQ(list[1].channel, 102);
  EXPECT_EQ(list[2].kind, 'U');
  EXPECT_EQ(list[3].device, 4);
  std::string d;
  a.description("oven", d);
  EXPECT_EQ(d, "the oven");
  EXPECT_EQ(a.load(spec, name, false), QVS_ALREADY_LOADED);
  EXPECT_TRUE(routerA.take().empty()); // no device is asked the second time
}

TEST_F(Setups, ADeviceThatKeepsFailingEndsTheLoadAfterFiveAttempts) {
  std::string spec = file("Oven.qvs", lines({"A 30101 N=Temp E=1 U="}));
  devices().failingReports = 4;
  EXPECT_EQ(a.load(spec, name, false), QVS_LOADED);
  a.modifyLoadedList("Oven", QVS_REMOVE); // not in partitioning mode: refused, the row stays
  Library fresh(*table, routerA);
  std::string other = file("Other.qvs", lines({"A 30102 N=X E=1 U="}));
  devices().failingReports = 5;
  EXPECT_EQ(fresh.load(other, name, false), QVS_DEVICE_ERROR);
  std::string d;
  EXPECT_EQ(fresh.description("Other", d), QVS_UNKNOWN_SETUP); // the failed row was unloaded
}

TEST_F(Setups, ADamagedChannelLineRefusesTheLoad) {
  std::string spec = file("Bad.qvs", lines({"A 30101 N=T E=1 U=", "Z junk is ignored", "A 30102 N=U E=1"}));
  EXPECT_EQ(a.load(spec, name, false), QVS_FILE_ERROR);
  std::string d;
  EXPECT_EQ(a.description("Bad", d), QVS_UNKNOWN_SETUP);
}

TEST_F(Setups, ADamagedLineRefusesTheLoadBeforeAnythingReachesADevice) {
  std::string good = "A 30101 N=T E=1 U=", monitor = "N 3xxxx N=Alarm E=1 M=Z U=";
  std::string thirtyWords = "A 30102 N=U E=1 U=";
  for (int i = 0; i < 25; ++i)
    thirtyWords += " M=A"; // with "DEF": 30 words
  struct {
    const char *what;
    std::string damaged;
  } cases[] = {
      {"a line without U=", "A 30102 N=U E=1"},
      {"a definition of 31 words", thirtyWords + " M=A"},
      {"a definition of 31 words, commas splitting", thirtyWords.substr(0, thirtyWords.size() - 4) + " M=A,B"},
      {"a monitor channel on device 32", "N 32xxxx N=Far E=1 U="},
      {"a line longer than a device runs", "A 30102 N=U E=1 U= M=" + std::string(130, 'x')},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string spec = file("Bad.qvs", lines({"D bad", good, monitor, c.damaged, "A 30103 N=V E=1 U="}));
    EXPECT_EQ(a.load(spec, name, false), QVS_FILE_ERROR);
    EXPECT_TRUE(routerA.take().empty()); // no ERR, DEF, DHW or CHW went out
    std::string d;
    EXPECT_EQ(a.description("Bad", d), QVS_UNKNOWN_SETUP);
    EXPECT_EQ(table->allocations[3].firstModule, -1); // no monitor channel was allocated
  }
  // Thirty words are what a device runs: such a line loads.
  std::string spec = file("Full.qvs", lines({thirtyWords}));
  EXPECT_EQ(a.load(spec, name, false), QVS_LOADED);
  EXPECT_EQ(routerA.take(), (std::vector<std::string>{"3:ERR", "3:DEF" + thirtyWords.substr(1), "3:rep"}));
}

TEST_F(Setups, FilesThatCannotBeReadAreRefused) {
  ASSERT_EQ(::mkdir(dir.file("Folder.qvs").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(dir.file("Pipe.qvs").c_str(), 0600), 0);
  struct {
    const char *what;
    std::string spec;
  } cases[] = {
      {"a directory", dir.file("Folder.qvs")},
      {"a named pipe (nobody writes to it)", dir.file("Pipe.qvs")},
      {"a file whose reading fails", "/proc/self/mem"},
      {"no file", dir.file("None.qvs")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(a.load(c.spec, name, false), QVS_FILE_ERROR);
    EXPECT_TRUE(routerA.take().empty());
    EXPECT_TRUE(a.loadedList().empty());
    std::string d;
    EXPECT_EQ(a.description(setupName(c.spec), d), QVS_UNKNOWN_SETUP);
  }
}

TEST_F(Setups, MissingFilesAndSilentDevices) {
  EXPECT_EQ(a.load(dir.file("none.qvs"), name, false), QVS_FILE_ERROR);
  std::string spec = file("Oven.qvs", lines({"A 30101 N=Temp E=1 U="}));
  routerA.openCode = 1;
  EXPECT_EQ(a.load(spec, name, false), 1);
  routerA.openCode = 0;
  std::string d;
  EXPECT_EQ(a.description("Oven", d), QVS_UNKNOWN_SETUP);
}

TEST_F(Setups, AChannelBelongsToOneSetupInUse) {
  std::string first = file("First.qvs", lines({"A 30101 N=T E=1 U="}));
  std::string second = file("Second.qvs", lines({"A 30101 N=T E=1 U=", "A 30102 N=U E=1 U="}));
  std::string third = file("Third.qvs", lines({"A 30101 N=T E=1 U="}));
  std::string d;
  // Not in use: its row is the first free one, so the next load takes it over.
  ASSERT_EQ(a.load(first, name, false), QVS_LOADED);
  ASSERT_EQ(a.load(second, name, false), QVS_LOADED);
  EXPECT_EQ(a.description("First", d), QVS_UNKNOWN_SETUP);
  // In use by another process (configuring, no lock): that setup is unloaded.
  ASSERT_EQ(b.load(second, name, true), QVS_ALREADY_LOADED); // now being configured
  EXPECT_EQ(a.load(third, name, false), QVS_LOADED);
  EXPECT_EQ(a.description("Second", d), QVS_UNKNOWN_SETUP);
  // Locked: the load fails and its own row goes again.
  int16_t id = 0;
  ASSERT_EQ(b.loadAndLock(first, name, id), QVS_LOADED);
  EXPECT_EQ(a.load(second, name, false), QVS_LOCKED);
  EXPECT_EQ(a.description("Second", d), QVS_UNKNOWN_SETUP);
}

TEST_F(Setups, AChannelOfASetupKnownOnlyToAnotherProcessIsNotTaken) {
  // b makes a setup by partitioning and gives it a channel; its list lives only in b.
  SetupChannel entry{};
  entry.device = 3;
  entry.channel = 101;
  entry.kind = 'A';
  std::strcpy(entry.name, "T");
  ASSERT_EQ(b.requestPartitioning(), 0);
  ASSERT_EQ(b.modifyLoadedList("Made", QVS_ADD), 0);
  ASSERT_EQ(b.modifySummary("Made", entry, QVS_ADD), 0);
  // a cannot unload it (it cannot know its channels): the move is refused, nothing changes.
  ASSERT_EQ(a.modifyLoadedList("Other", QVS_ADD), 0);
  EXPECT_EQ(a.modifySummary("Other", entry, QVS_ADD), QVS_NO_MEMORY);
  std::vector<SetupChannel> list;
  ASSERT_EQ(a.summary("Other", list), 0);
  EXPECT_TRUE(list.empty());
  ASSERT_EQ(b.summary("Made", list), 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].channel, 101);
  // Nor does a load take the channel: it is refused before anything is defined.
  ASSERT_EQ(b.releasePartitioning(), 0);
  std::string spec = file("Oven.qvs", lines({"A 30102 N=U E=1 U=", "A 30101 N=T E=1 U="}));
  EXPECT_EQ(a.load(spec, name, false), QVS_NO_MEMORY);
  EXPECT_TRUE(routerA.take().empty());
  // Once saved, the setup can be read from its file, and the ownership rule unloads it.
  routerB.devices[3].shows["30101"] = "30101 N=T E=1 U=";
  ASSERT_EQ(b.save("Made", dir.file("Made.qvs"), 1), 0);
  EXPECT_EQ(a.load(spec, name, false), QVS_LOADED);
  std::string d;
  EXPECT_EQ(a.description("Made", d), QVS_UNKNOWN_SETUP);
}

// A setup already in the table answers 51 (being configured) or 57 whatever another
// process did to it while partitioning: its channels are never checked for owners,
// nothing reaches a device, and it keeps its channels, even when this process cannot
// know them (made by partitioning elsewhere and not saved).
TEST_F(Setups, ASetupInTheTableAnswers51Or57AfterPartitioningElsewhere) {
  SetupChannel entry{};
  entry.device = 3;
  entry.kind = 'A';
  std::string oven = file("Oven.qvs", lines({"A 30101 N=T E=1 U=", "A 30102 N=U E=1 U="}));
  std::string made = file("Made.qvs", lines({"A 30103 N=V E=1 U=", "A 30104 N=W E=1 U="}));
  ASSERT_EQ(a.load(oven, name, true), QVS_LOADED); // a configures Oven
  routerA.take();
  ASSERT_EQ(b.requestPartitioning(), 0);
  entry.channel = 103;
  ASSERT_EQ(b.modifySummary("Oven", entry, QVS_ADD), 0);
  ASSERT_EQ(b.modifyLoadedList("Made", QVS_ADD), 0);
  entry.channel = 104;
  ASSERT_EQ(b.modifySummary("Made", entry, QVS_ADD), 0);
  ASSERT_EQ(b.releasePartitioning(), 0);

  const struct {
    const char *what;
    std::string spec;
    bool forConfiguring;
    int16_t result;
  } cases[] = {
      {"Oven, being configured", oven, false, QVS_CONFIGURING},
      {"Oven, for configuring", oven, true, QVS_ALREADY_LOADED},
      {"Made, being configured", made, false, QVS_CONFIGURING},
      {"Made, for configuring", made, true, QVS_ALREADY_LOADED},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(a.load(c.spec, name, c.forConfiguring), c.result);
    EXPECT_TRUE(routerA.take().empty()) << "no device is asked";
  }
  // Finished and used by nobody, it is still in the table until a row is taken.
  ASSERT_EQ(b.finishedConfiguring("Made"), 0);
  EXPECT_EQ(a.load(made, name, false), QVS_ALREADY_LOADED);
  EXPECT_TRUE(routerA.take().empty());

  std::vector<SetupChannel> list;
  ASSERT_EQ(b.summary("Made", list), 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].channel, 104);
  ASSERT_EQ(a.summary("Oven", list), 0);
  EXPECT_EQ(list.size(), 2u) << "read again from its file";
}

// Another process gives a channel to a setup of its own (an add while partitioning, or a
// load) while this process uses Oven. That process never loaded Oven: it reads Oven's
// channels from its file first, so Oven is unloaded (or the change refused, 52) only
// when it holds the channel, or when its list cannot be had there (never saved, changed
// since its file was written, the file gone). Oven kept is still in the table for this
// process, with its channels, and loading it again answers 51 or 57.
TEST_F(Setups, AnotherProcessUnloadsASetupInUseOnlyWhenItHoldsTheChannel) {
  enum class Use { kConfiguring, kLocked, kChangedNotSaved, kMadeNotSaved, kFileGone };
  enum class Way { kPartitioning, kLoad };
  const struct {
    const char *what;
    Use use;
    Way way;
    int16_t channel;  // the one the other process takes, on device 3
    int16_t result;   // what its add or load answers
    bool kept;        // Oven still in the table
    int16_t again;    // this process's next QVSLoadSetup of Oven, when kept
  } cases[] = {
      {"configuring, another channel added while partitioning", Use::kConfiguring, Way::kPartitioning, 104, 0,
       true, QVS_CONFIGURING},
      {"configuring, another channel loaded", Use::kConfiguring, Way::kLoad, 104, QVS_LOADED, true,
       QVS_CONFIGURING},
      {"configuring, its channel added while partitioning", Use::kConfiguring, Way::kPartitioning, 101, 0, false, 0},
      {"configuring, its channel loaded", Use::kConfiguring, Way::kLoad, 101, QVS_LOADED, false, 0},
      {"locked, its channel loaded", Use::kLocked, Way::kLoad, 101, QVS_LOCKED, true, QVS_ALREADY_LOADED},
      {"a channel added here and not saved, added there", Use::kChangedNotSaved, Way::kPartitioning, 105, 0, false,
       0},
      {"a channel added here and not saved, loaded there", Use::kChangedNotSaved, Way::kLoad, 105, QVS_LOADED, false,
       0},
      {"made by partitioning, never saved, another channel added", Use::kMadeNotSaved, Way::kPartitioning, 104,
       QVS_NO_MEMORY, true, QVS_CONFIGURING},
      {"made by partitioning, never saved, another channel loaded", Use::kMadeNotSaved, Way::kLoad, 104,
       QVS_NO_MEMORY, true, QVS_CONFIGURING},
      {"its file gone, another channel loaded", Use::kFileGone, Way::kLoad, 104, QVS_FILE_ERROR, true,
       QVS_CONFIGURING},
  };
  auto channel = [](int16_t number) {
    SetupChannel e{};
    e.device = 3;
    e.channel = number;
    e.kind = 'A';
    return e;
  };
  auto numbers = [](Library &process) {
    std::vector<SetupChannel> list;
    std::vector<int> out;
    if (process.summary("Oven", list) == 0)
      for (const SetupChannel &e : list)
        out.push_back(e.channel);
    return out;
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    initialiseTable(*table);
    FakeRouter routerHere, routerThere;
    Library here{*table, routerHere}, there{*table, routerThere};
    std::string oven = file("Oven.qvs", lines({"D oven", "A 30101 N=T E=1 U=", "A 30102 N=U E=1 U="}));
    std::vector<int> ovenChannels{101, 102};
    int16_t id = 0;
    switch (c.use) {
    case Use::kConfiguring: ASSERT_EQ(here.load(oven, name, true), QVS_LOADED); break;
    case Use::kLocked: ASSERT_EQ(here.loadAndLock(oven, name, id), QVS_LOADED); break;
    case Use::kChangedNotSaved:
      ASSERT_EQ(here.load(oven, name, true), QVS_LOADED);
      ASSERT_EQ(here.requestPartitioning(), 0);
      ASSERT_EQ(here.modifySummary("Oven", channel(105), QVS_ADD), 0);
      ASSERT_EQ(here.releasePartitioning(), 0);
      ovenChannels.push_back(105);
      break;
    case Use::kMadeNotSaved:
      ASSERT_EQ(here.requestPartitioning(), 0);
      ASSERT_EQ(here.modifyLoadedList("Oven", QVS_ADD), 0);
      ASSERT_EQ(here.modifySummary("Oven", channel(101), QVS_ADD), 0);
      ASSERT_EQ(here.modifySummary("Oven", channel(102), QVS_ADD), 0);
      ASSERT_EQ(here.releasePartitioning(), 0);
      break;
    case Use::kFileGone:
      ASSERT_EQ(here.load(oven, name, true), QVS_LOADED);
      ASSERT_EQ(::unlink(oven.c_str()), 0);
      break;
    }
    ASSERT_EQ(numbers(here), ovenChannels);

    if (c.way == Way::kPartitioning) {
      ASSERT_EQ(there.requestPartitioning(), 0);
      ASSERT_EQ(there.modifyLoadedList("New", QVS_ADD), 0);
      EXPECT_EQ(there.modifySummary("New", channel(c.channel), QVS_ADD), c.result);
      ASSERT_EQ(there.releasePartitioning(), 0);
    } else {
      std::string spec = file("New.qvs", lines({"A 30" + std::to_string(c.channel) + " N=X E=1 U="}));
      EXPECT_EQ(there.load(spec, name, false), c.result);
    }

    std::string d;
    if (!c.kept) {
      EXPECT_EQ(here.description("Oven", d), QVS_UNKNOWN_SETUP);
      continue;
    }
    EXPECT_EQ(there.description("Oven", d), 0) << "in the table for the other process too";
    routerHere.take();
    EXPECT_EQ(here.load(oven, name, false), c.again);
    EXPECT_TRUE(routerHere.take().empty()) << "no device is asked";
    EXPECT_EQ(here.description("Oven", d), 0);
    EXPECT_EQ(numbers(here), ovenChannels) << "its channels as they were";
    if (c.use == Use::kConfiguring) {
      EXPECT_EQ(numbers(there), ovenChannels);
    }
  }
}

// A setup in use whose list another process cannot read (its file gone, or a device
// that does not answer for its monitor channel) counts as owner there, and unloading it
// would need that list: the other process's load is refused before anything is defined,
// after one read, however many channels it has, and the setup stays.
TEST_F(Setups, AnOwnerWhoseListCannotBeReadRefusesTheLoadAtOnce) {
  const struct {
    const char *what;
    bool fileGone;
    int16_t result;
  } cases[] = {
      {"its file gone", true, QVS_FILE_ERROR},
      {"its monitor channel not shown", false, QVS_NO_REPLY_IN_TIME},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    initialiseTable(*table);
    FakeRouter routerHere, routerThere;
    routerHere.devices[3].dhw = "01 Probe 0 5 02 Probe 0 5";
    routerThere.devices[3].silentOnShow = true;
    Library here{*table, routerHere}, there{*table, routerThere};
    std::string oven = file("Oven.qvs", lines({"A 30101 N=T E=1 U=", "N 3xxxx N=Alarm E=1 M=Z U="}));
    ASSERT_EQ(here.load(oven, name, true), QVS_LOADED);
    if (c.fileGone) {
      ASSERT_EQ(::unlink(oven.c_str()), 0);
    }
    std::string spec = file("New.qvs", lines({"A 30104 N=X E=1 U=", "A 30105 N=Y E=1 U=", "A 30106 N=Z E=1 U=",
                                              "N 3xxxx N=Watch E=1 M=Z U="}));
    EXPECT_EQ(there.load(spec, name, false), c.result);
    std::vector<std::string> sent = routerThere.take();
    EXPECT_EQ(sent, c.fileGone ? std::vector<std::string>{} : std::vector<std::string>{"3:SHO Alarm"});
    EXPECT_EQ(table->allocations[3].channels[0], 1u) << "only Oven's monitor channel is allocated";
    std::string d;
    EXPECT_EQ(there.description("New", d), QVS_UNKNOWN_SETUP);
    EXPECT_EQ(here.load(oven, name, false), QVS_CONFIGURING);
  }
}

TEST_F(Setups, AChannelOfALockedSetupRefusesTheLoadBeforeAnythingIsDefined) {
  std::string locked = file("Locked.qvs", lines({"A 30102 N=U E=1 U="}));
  int16_t id = 0;
  ASSERT_EQ(b.loadAndLock(locked, name, id), QVS_LOADED);
  std::string spec =
      file("Oven.qvs", lines({"A 30101 N=T E=1 U=", "N 3xxxx N=Alarm E=1 M=Z U=", "A 30102 N=U E=1 U="}));
  EXPECT_EQ(a.load(spec, name, false), QVS_LOCKED);
  EXPECT_TRUE(routerA.take().empty());
  std::string d;
  EXPECT_EQ(a.description("Oven", d), QVS_UNKNOWN_SETUP);
}

TEST_F(Setups, NineLocksThenNoRoom) {
  std::string spec = file("Oven.qvs", lines({"A 30101 N=T E=1 U="}));
  for (int i = 1; i <= 9; ++i) {
    int16_t id = 0;
    ASSERT_EQ(a.loadAndLock(spec, name, id), QVS_LOADED);
    EXPECT_EQ(id, i);
  }
  int16_t id = 0;
  EXPECT_EQ(a.loadAndLock(spec, name, id), QVS_NO_ROOM);
  EXPECT_EQ(a.unlock("Oven", 4), 0);
  EXPECT_EQ(a.unlock("Oven", 4), QVS_NOT_HELD);
  EXPECT_EQ(a.unlock("Oven", 0), QVS_NOT_HELD);
  EXPECT_EQ(a.unlock("Oven", 12), QVS_NOT_HELD); // ids outside 1 to 9 are never held
  EXPECT_EQ(a.unlock("Nope", 1), QVS_UNKNOWN_SETUP);
  EXPECT_EQ(a.loadAndLock(spec, name, id), QVS_LOADED);
  EXPECT_EQ(id, 4);
}

TEST_F(Setups, ConfiguringWhileAHolderAllowsIt) {
  std::string spec = file("Oven.qvs", lines({"A 30101 N=T E=1 U="}));
  int16_t id = 0;
  ASSERT_EQ(a.loadAndLock(spec, name, id), QVS_LOADED);
  EXPECT_EQ(b.load(spec, name, true), QVS_LOCKED);
  EXPECT_EQ(a.enableConfiguring("Oven", id), 0);
  EXPECT_EQ(a.enableConfiguring("Oven", id), QVS_CONFIGURING);
  EXPECT_EQ(b.load(spec, name, true), QVS_ALREADY_LOADED);
  EXPECT_EQ(a.load(spec, name, false), QVS_CONFIGURING);
  EXPECT_EQ(a.disableConfiguring("Oven", id), QVS_CONFIGURING); // still being configured
  EXPECT_EQ(b.modifyDescription("Oven", std::string(100, 'd')), 0);
  std::string d;
  b.description("Oven", d);
  EXPECT_EQ(d.size(), 80u);
  EXPECT_EQ(b.finishedConfiguring("Oven"), 0);
  EXPECT_EQ(b.modifyDescription("Oven", "late"), QVS_NOT_CONFIGURING);
  EXPECT_EQ(a.disableConfiguring("Oven", id), QVS_REREAD); // once
  EXPECT_EQ(a.enableConfiguring("Oven", id), 0);
  EXPECT_EQ(a.disableConfiguring("Oven", id), 0);
  EXPECT_EQ(a.disableConfiguring("Oven", id), QVS_NOT_CONFIGURING);
}

TEST_F(Setups, AFinishedSetupNobodyHoldsGoesWhenTheNextRowIsTaken) {
  std::string spec = file("Oven.qvs", lines({"F 01 QVSLIB 6.00", "N 3xxxx N=Alarm E=1 M=Z U="}));
  ASSERT_EQ(a.load(spec, name, true), QVS_LOADED);
  EXPECT_EQ(a.finishedConfiguring("Oven"), 0);
  routerA.take();
  std::string other = file("Other.qvs", lines({"A 30102 N=X E=1 U="}));
  ASSERT_EQ(a.load(other, name, false), QVS_LOADED);
  std::vector<std::string> sent = routerA.take();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], "3:DEF 30300 E=0 N=");  // its monitor channel released
  EXPECT_EQ(sent[1], "3:CHW 3 NONE");
  std::string d;
  EXPECT_EQ(a.description("Oven", d), QVS_UNKNOWN_SETUP);
}

TEST_F(Setups, PartitioningMode) {
  std::string spec = file("Oven.qvs", lines({"A 30101 N=T E=1 U="}));
  int16_t id = 0;
  ASSERT_EQ(a.loadAndLock(spec, name, id), QVS_LOADED);
  EXPECT_EQ(b.requestPartitioning(), QVS_LOCKED);
  a.unlock("Oven", id);
  SetupChannel entry{};
  entry.device = 3;
  entry.channel = 104;
  entry.kind = 'A';
  EXPECT_EQ(b.modifySummary("Oven", entry, QVS_ADD), QVS_NOT_PARTITIONING);
  EXPECT_EQ(b.requestPartitioning(), 0);
  EXPECT_EQ(a.requestPartitioning(), QVS_PARTITIONING);
  EXPECT_EQ(a.load(spec, name, false), QVS_PARTITIONING);
  EXPECT_EQ(b.modifyLoadedList("Empty", QVS_ADD), 0);
  EXPECT_EQ(b.modifyLoadedList("empty", QVS_ADD), QVS_UNKNOWN_SETUP);
  EXPECT_EQ(b.modifySummary("Empty", entry, QVS_ADD), 0);
  EXPECT_EQ(b.modifySummary("Empty", entry, QVS_ADD), QVS_ALREADY_IN_SETUP);
  std::vector<SetupChannel> list;
  ASSERT_EQ(b.summary("Empty", list), 0);
  EXPECT_STREQ(list.at(0).name, "30104"); // an empty name becomes the reference
  entry.channel = 105;
  EXPECT_EQ(b.modifySummary("Empty", entry, QVS_REMOVE), QVS_NOT_IN_SETUP);
  EXPECT_EQ(b.modifySummary("Empty", entry, 9), QVS_UNKNOWN_OPERATION);
  EXPECT_EQ(b.modifyLoadedList("Empty", 9), QVS_UNKNOWN_OPERATION);
  EXPECT_EQ(b.modifyLoadedList("Empty", QVS_REMOVE), 0);
  EXPECT_EQ(b.releasePartitioning(), 0);
  EXPECT_EQ(b.releasePartitioning(), QVS_NOT_PARTITIONING);
}

TEST_F(Setups, MonitorChannelsComeFromTheLibrarysOwnModules) {
  devices().dhw = "01 Probe 0 5 02 Probe 0 5 03 Monitor 0 20";
  std::string spec = file("Oven.qvs", lines({"A 30101 N=T E=1 U="}));
  ASSERT_EQ(a.load(spec, name, false), QVS_LOADED);
  routerA.take();
  SetupChannel entry{};
  entry.device = 3;
  entry.kind = 'N';
  std::strcpy(entry.name, "Alarm");
  ASSERT_EQ(a.requestMonitorChannel("Oven", entry), 0);
  EXPECT_EQ(entry.channel, 300);
  EXPECT_EQ(routerA.take(), (std::vector<std::string>{"3:DHW", "3:CHW 3 NONE", "3:CHW 3 Monitor"}));
  int16_t channel = 0;
  for (int i = 1; i < 20; ++i)
    ASSERT_EQ(a.allocateMonitor(3, channel), 0);
  EXPECT_EQ(channel, 319);
  ASSERT_EQ(b.allocateMonitor(3, channel), 0); // another process allocates from the same sets
  EXPECT_EQ(channel, 400);
  EXPECT_EQ(routerB.take(), (std::vector<std::string>{"3:CHW 4 Monitor"}));
  b.releaseMonitor(3, 400);
  EXPECT_EQ(routerB.take(), (std::vector<std::string>{"3:DEF 30400 E=0 N=", "3:CHW 4 NONE"}));
  EXPECT_EQ(a.allocateMonitor(40, channel), QVS_NO_MONITOR_ROOM);
}

TEST_F(Setups, DeviceModuleListsTooLongForOneReplyOrNotReadable) {
  std::string probes0to9, probes10to19;
  for (int slot = 0; slot < 10; ++slot) {
    probes0to9 += (slot ? " 0" : "0") + std::to_string(slot) + " Probe 0 5";
    probes10to19 += (slot ? " " : "") + std::to_string(10 + slot) + " Probe 0 5";
  }
  std::string lastRange = "20 Probe 0 5 21 Probe 0 5 22 Monitor 0 20 23 Probe 0 5";
  std::vector<std::string> askedInRanges{"3:DHW", "3:DHW 0-9", "3:DHW 10-19", "3:DHW 20-29"};
  struct {
    const char *what;
    std::string dhw;                              // the answer to plain DHW
    std::map<std::string, std::string> ranges;    // the answers to ranges
    int16_t result;
    int16_t channel;
    std::vector<std::string> sent;
    std::string separator = " "; // the device's reply-part separator
  } cases[] = {
      {"24 slots: listed ten at a time",
       "ERROR 30",
       {{"DHW 0-9", probes0to9}, {"DHW 10-19", probes10to19}, {"DHW 20-29", lastRange}},
       0,
       2400,
       {askedInRanges[0], askedInRanges[1], askedInRanges[2], askedInRanges[3], "3:CHW 22 NONE", "3:CHW 24 Monitor"}},
      {"24 slots, echo on", "ERROR 30",
       {{"DHW 0-9", "DHW 00 Probe 0 5 DHW 01 Probe 0 5"}, {"DHW 10-19", " "}, {"DHW 20-29", "DHW 23 Probe 0 5"}},
       0, 2400, {askedInRanges[0], askedInRanges[1], askedInRanges[2], askedInRanges[3], "3:CHW 24 Monitor"}},
      {"a device that lists every slot whatever the range", "01 Probe 0 5 12 Probe 0 5",
       {}, 0, 1300, {"3:DHW", "3:CHW 13 Monitor"}},
      {"a device that cannot list its slots even one at a time", "ERROR 30", {}, QVS_DEVICE_ERROR, 0,
       {askedInRanges[0], askedInRanges[1], "3:DHW 0-4", "3:DHW 0-2", "3:DHW 0-1", "3:DHW 0-0"}},
      {"an error reply", "ERROR 201", {}, QVS_DEVICE_ERROR, 0, {"3:DHW"}},
      {"words joined by another separator", "01,Probe,0,5 02,Probe,0,5", {}, QVS_DEVICE_ERROR, 0, {"3:DHW"}},
      {"words joined by the device's own separator", "01,Probe,0,5 02,Probe,0,5", {}, 0, 300,
       {"3:DHW", "3:CHW 3 Monitor"}, ","},
      {"a range of ten still too long: asked in halves", "ERROR 30",
       {{"DHW 0-9", "ERROR 30"}, {"DHW 0-4", "00 Probe 0 5 04 Probe 0 5"}, {"DHW 5-9", "06 Probe 0 5"},
        {"DHW 10-19", " "}, {"DHW 20-29", " "}},
       0, 700, {askedInRanges[0], askedInRanges[1], "3:DHW 0-4", "3:DHW 5-9", askedInRanges[2], askedInRanges[3],
                "3:CHW 7 Monitor"}},
      {"a group cut short", "01 Probe 0 5 02 Probe", {}, QVS_DEVICE_ERROR, 0, {"3:DHW"}},
      {"no module at all", " ", {}, 0, 100, {"3:DHW", "3:CHW 1 Monitor"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    initialiseTable(*table);
    devices().dhw = c.dhw;
    devices().dhwRanges = c.ranges;
    devices().separator = c.separator;
    routerA.learnt.clear();
    int16_t channel = 0;
    EXPECT_EQ(a.allocateMonitor(3, channel), c.result);
    if (c.result == 0)
      EXPECT_EQ(channel, c.channel);
    else
      EXPECT_EQ(table->allocations[3].firstModule, -1); // examined again next time
    EXPECT_EQ(routerA.take(), c.sent);
  }
}

// Another client of the device may set echo and the reply-part separator: the library
// reads SHOW, REPORT and DHW replies the same under any of them.
TEST_F(Setups, RepliesAreReadTheSameWithEchoOnOrOffAndUnderAnySeparator) {
  int sessions = 0;
  auto session = [&](bool echo, const std::string &separator) {
    initialiseTable(*table);
    FakeRouter router, other;
    Library first{*table, router}, second{*table, other};
    for (FakeRouter *r : {&router, &other}) {
      FakeDevice &d = r->devices[3];
      d.echo = echo;
      d.separator = separator;
      d.dhw = joined(echo ? "DHW 01 Probe 0 5" : "01 Probe 0 5", separator) + " " +
              joined(echo ? "DHW 02 Probe 0 5" : "02 Probe 0 5", separator);
      d.shows["30101"] = "30101 N=Temp E=1 M=A U=degC";
      d.shows["30300"] = "30300 N=Alarm E=1 M=Z T=H U=";
      d.shows["Alarm"] = d.shows["30300"];
    }
    std::string spec = file("Oven.qvs", lines({"A 30101 N=Temp E=1 U=", "N 3xxxx N=Alarm E=1 M=Z U="}));
    std::string saved = "Saved" + std::to_string(++sessions) + ".qvs";
    std::string setup;
    EXPECT_EQ(first.load(spec, setup, false), QVS_LOADED);
    EXPECT_EQ(first.save("Oven", dir.file(saved), 1), 0);
    std::vector<SetupChannel> list;
    EXPECT_EQ(second.summary("Oven", list), 0); // finds the monitor channel by its name
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(list.empty() ? -1 : list.back().channel, 300);
    // A definition the device keeps refusing is a failure whatever the form.
    router.devices[3].failingReports = 5;
    std::string other2 = file("Other.qvs", lines({"A 30102 N=X E=1 U="}));
    EXPECT_EQ(first.load(other2, setup, false), QVS_DEVICE_ERROR);
    return dir.read(saved);
  };
  std::string plain = session(false, " ");
  EXPECT_EQ(plain,
            lines({"F 01 QVSLIB 6.00", "D ", "A 30101 N=Temp E=1 M=A U=degC", "N 3xxxx N=Alarm E=1 M=Z T=H U="}));
  EXPECT_EQ(session(true, " "), plain);
  EXPECT_EQ(session(false, ","), plain);
  EXPECT_EQ(session(true, ";;"), plain);
}

// What REPORT answers after a DEFINE, as the device sent it: only an outcome of 0 is
// success; anything else, or a reply that gives no outcome, is a failed attempt.
TEST_F(Setups, OnlyAReportOfZeroIsASuccessfulDefinition) {
  struct {
    const char *report;
    const char *separator;
    bool defined;
  } cases[] = {
      {"0", " ", true},         {"REP 0 0", " ", true},      {"REP,0,0", ",", true},   {"201", " ", false},
      {"REP 0 201", " ", false}, {"REP,0,201", ",", false},   {" ", " ", false},        {"", " ", false},
      {"ERROR 30", " ", false},  {"REP 0", " ", false},       {"REP 0 x", " ", false},  {"99999999999", " ", false},
      {"0 0", " ", false},       {"REP 1 0 5 0 0", " ", false},
  };
  std::string spec = file("One.qvs", lines({"A 30101 N=T E=1 U="}));
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("\"") + c.report + "\"");
    initialiseTable(*table);
    FakeRouter router;
    router.devices[3].report = c.report;
    router.devices[3].separator = c.separator;
    Library fresh{*table, router};
    EXPECT_EQ(fresh.load(spec, name, false), c.defined ? QVS_LOADED : QVS_DEVICE_ERROR);
    std::vector<std::string> sent = router.take();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "3:DEF 30101 N=T E=1 U="), c.defined ? 1 : 5);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "3:rep"), c.defined ? 1 : 5);
  }
}

// A client that changes the device's separator after the library learnt it: the reply
// that no longer fits makes the library learn the separator again and read it.
TEST_F(Setups, ASeparatorChangedByAnotherClientIsLearntAgain) {
  devices().shows["30101"] = "30101 N=Temp E=1 U=degC";
  std::string spec = file("Oven.qvs", lines({"A 30101 N=Temp E=1 U="}));
  ASSERT_EQ(a.load(spec, name, false), QVS_LOADED);
  EXPECT_EQ(devices().formsLearnt, 0) << "replies that fit the defaults need no DCONFIG";
  devices().separator = ",";
  devices().echo = true;
  ASSERT_EQ(a.save("Oven", dir.file("Saved.qvs"), 1), 0);
  EXPECT_EQ(devices().formsLearnt, 1);
  devices().separator = ";;";
  ASSERT_EQ(a.save("Oven", dir.file("Again.qvs"), 1), 0);
  EXPECT_EQ(devices().formsLearnt, 2);
  EXPECT_EQ(dir.read("Again.qvs"), dir.read("Saved.qvs"));
  EXPECT_EQ(dir.read("Saved.qvs"), lines({"F 01 QVSLIB 6.00", "D ", "A 30101 N=Temp E=1 U=degC"}));
}

TEST_F(Setups, SavingWritesTheDevicesDefinitions) {
  std::string spec = file("Oven.qvs", lines({"D oven", "A 30101 N=Temp E=1 U=", "U 30103 N= E=0 U=",
                                              "N 3xxxx N=Alarm E=1 M=Z U="}));
  ASSERT_EQ(a.load(spec, name, false), QVS_LOADED);
  devices().shows["30101"] = "30101 N=Temp E=1 M=A U=degC";
  devices().shows["30300"] = "30300 N=Alarm E=1 M=Z T=H U=";
  std::string saved = dir.file("Saved.qvs");
  EXPECT_EQ(a.save("oven", saved, 1), 0);
  EXPECT_EQ(dir.read("Saved.qvs"), lines({"F 01 QVSLIB 6.00", "D oven", "A 30101 N=Temp E=1 M=A U=degC",
                                          "U 30103 N= E=0 U=", "N 3xxxx N=Alarm E=1 M=Z T=H U="}));
  std::string path;
  EXPECT_EQ(a.fileSpec("Oven", path, 260), 0);
  EXPECT_EQ(path, saved);
  EXPECT_EQ(a.fileSpec("Oven", path, saved.size() + 1), 0);
  EXPECT_EQ(a.fileSpec("Oven", path, saved.size()), QVS_BUFFER_TOO_SMALL);
  EXPECT_EQ(a.save("oven", saved, 1), QVS_FILE_EXISTS);
  EXPECT_EQ(a.save("oven", saved, 2), 0);
  EXPECT_EQ(splitLines(dir.read("Saved.qvs")).size(), 10u);
  EXPECT_EQ(a.save("oven", dir.file("absent.qvs"), 2), QVS_FILE_ERROR);
  EXPECT_EQ(a.save("oven", saved, 3), QVS_UNKNOWN_OPERATION);
  EXPECT_EQ(b.save("oven", dir.file("FromB.qvs"), 1), QVS_NO_MEMORY); // b holds no channel list
  EXPECT_FALSE(std::ifstream(dir.file("FromB.qvs")).good());
  EXPECT_EQ(a.save("nope", saved, 1), QVS_UNKNOWN_SETUP);
  EXPECT_EQ(a.save("oven", dir.file("none/x.qvs"), 1), QVS_CANNOT_CREATE);
  devices().shows.erase("30101");
  std::string before = dir.read("Saved.qvs");
  EXPECT_EQ(a.save("oven", dir.file("Other.qvs"), 1), QVS_NO_SHOW_REPLY);
  EXPECT_FALSE(std::ifstream(dir.file("Other.qvs")).good()); // nothing half-written appears
  EXPECT_EQ(a.save("oven", saved, 2), QVS_NO_SHOW_REPLY);
  EXPECT_EQ(dir.read("Saved.qvs"), before); // an append that fails keeps what was there
}

TEST_F(Setups, AnotherProcessRebuildsTheChannelListFromTheFile) {
  std::string spec = file("Oven.qvs", lines({"A 30101 N=Temp E=1 U=", "N 3xxxx N=Alarm E=1 M=Z U="}));
  ASSERT_EQ(a.load(spec, name, false), QVS_LOADED);
  routerB.devices[3].shows["Alarm"] = "30300 N=Alarm E=1 M=Z U=";
  std::vector<SetupChannel> list;
  ASSERT_EQ(b.summary("Oven", list), 0);
  EXPECT_EQ(routerB.take(), (std::vector<std::string>{"3:SHO Alarm"}));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].channel, 300);
  EXPECT_EQ(list[1].kind, 'N');
}

// Locks in a table shared by real processes: each lock names its holder, and only the
// locks of holders that have ended can be freed wholesale.
TEST(Locks, EachLockShowsItsHolderAndDeadHoldersCanBeFreed) {
  std::string shm = "/qvslib-locks-" + std::to_string(::getpid());
  ::setenv("QVL_SETUP_SHM", shm.c_str(), 1);
  SharedMemory memory;
  ASSERT_NE(memory.table(), nullptr);
  qvl::test::ScratchDir dir;
  dir.write("Oven.qvs", "A 30101 N=T E=1 U=\r\n");
  FakeRouter router;
  Library here{*memory.table(), router};
  std::string name;
  int16_t id = 0;
  pid_t child = ::fork();
  if (child == 0) {
    // Another process takes lock 1 and ends without giving it back.
    FakeRouter its;
    Library there{*memory.table(), its};
    ::_exit(there.loadAndLock(dir.file("Oven.qvs"), name, id) == QVS_LOADED && id == 1 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(here.loadAndLock(dir.file("Oven.qvs"), name, id), QVS_LOADED);
  ASSERT_EQ(id, 2);
  ASSERT_EQ(here.enableConfiguring("Oven", 2), 0);
  std::vector<SetupLockInfo> locks = here.locks();
  ASSERT_EQ(locks.size(), 2u);
  EXPECT_STREQ(locks[0].name, "Oven");
  EXPECT_EQ(locks[0].lockId, 1);
  EXPECT_EQ(locks[0].state, 1);
  EXPECT_EQ(locks[0].holder, child);
  EXPECT_EQ(locks[0].alive, 0);
  EXPECT_EQ(locks[1].lockId, 2);
  EXPECT_EQ(locks[1].state, 2);
  EXPECT_EQ(locks[1].holder, ::getpid());
  EXPECT_EQ(locks[1].alive, 1);
  EXPECT_EQ(here.requestPartitioning(), QVS_LOCKED);
  int freed = -1;
  EXPECT_EQ(here.unlockDeadHolders("Nope", freed), QVS_UNKNOWN_SETUP);
  EXPECT_EQ(here.unlockDeadHolders("oven", freed), 0);
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(here.unlockDeadHolders("", freed), 0);
  EXPECT_EQ(freed, 0); // a live holder keeps its lock
  ASSERT_EQ(here.locks().size(), 1u);
  EXPECT_EQ(here.locks()[0].lockId, 2);
  // The freed id is taken again, by a holder of its own.
  ASSERT_EQ(here.loadAndLock(dir.file("Oven.qvs"), name, id), QVS_LOADED);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(here.locks()[0].holder, ::getpid());
  EXPECT_EQ(here.unlock("Oven", 1), 0);
  EXPECT_EQ(here.unlock("Oven", 2), 0);
  EXPECT_TRUE(here.locks().empty());
  EXPECT_EQ(here.requestPartitioning(), 0);
  ::shm_unlink(shm.c_str());
}

} // namespace
