// The dashboard under every reply form another client of the device may set: echo on
// and off, a comma as the reply-part separator, error replies ("ERROR n"). Its reads,
// channel list, alarm list and writes give the same as under the default form, and no
// reply of another form is ever taken for a value.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/support/process.h"
#include "tests/support/web_lab.h"

namespace qvl::test {
namespace {

using nlohmann::json;

TEST(ReplyForms, EveryFormAnotherClientSetsReadsTheSame) {
  WebLab lab({"--interval", "100"});
  ASSERT_TRUE(lab.ready()) << lab.error();
  httplib::Client c("127.0.0.1", lab.port());
  c.set_read_timeout(60, 0);
  auto get = [&](const std::string &path) {
    auto r = c.Get(path.c_str());
    EXPECT_TRUE(r && r->status == 200) << path << ": " << (r ? r->body : "no answer");
    return r ? json::parse(r->body, nullptr, false) : json();
  };
  auto write = [&](const std::string &value) {
    auto r = c.Post("/api/devices/3/write", {{"Authorization", "Bearer " + lab.token()}},
                    json{{"channel", "Setpt"}, {"value", value}}.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  };
  // A monitor that is always tripped, named, watching the thermometer.
  ask(lab.router().socket(), 3, "DEFINE 30500 N=Always T=H S=-1000 O=1 C=30100 E=1 R=0");

  int round = 0;
  for (const char *change : {"COPTIONS E=0", "COPTIONS E=1", "CCONFIG RP=2C", "COPTIONS E=0 A=1", "CCONFIG RP=3B3B",
                             "COPTIONS E=1 A=0", "CCONFIG RP=20"}) {
    SCOPED_TRACE(change);
    ask(lab.router().socket(), 3, change);
    // A value written now is read back only by reads made under the new form.
    std::string value = std::to_string(100 + ++round);
    write(value);
    json values;
    for (int i = 0; i < 300; ++i) {
      values = get("/api/devices/3/read?channels=SetRead,Flow,Level,Nope")["values"];
      if (values.is_array() && values.size() == 4 && values[0]["value"] == value)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(values.is_array() && values.size() == 4) << values;
    EXPECT_EQ(values[0]["value"], value) << values;
    EXPECT_EQ(values[1]["value"], "1234") << values;
    EXPECT_EQ(values[1]["number"], 1234) << values;
    EXPECT_EQ(values[2]["value"], "812") << values;
    EXPECT_TRUE(values[3]["value"].is_null()) << values;
    EXPECT_EQ(values[3]["outcome"], 311) << values;

    json list = get("/api/devices/3/channels?refresh=1");
    bool flow = false;
    for (auto &ch : list["channels"])
      flow = flow || (ch["name"] == "Flow" && ch["number"] == "30300" && ch["readable"] == true);
    EXPECT_TRUE(flow) << list.dump().substr(0, 2000);

    // The monitor trips at the device's next evaluation after its definition.
    json alarms = get("/api/devices/3/alarms");
    for (int i = 0; i < 300 && alarms["monitors"].empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      alarms = get("/api/devices/3/alarms");
    }
    ASSERT_EQ(alarms["monitors"].size(), 1u) << alarms;
    EXPECT_EQ(alarms["monitors"][0]["channel"], "30500") << alarms;
    EXPECT_EQ(alarms["monitors"][0]["name"], "Always") << alarms;
    EXPECT_EQ(alarms["inputs"], json::array({"30100"})) << alarms;
  }
}

} // namespace
} // namespace qvl::test
