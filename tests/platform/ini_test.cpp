#include <gtest/gtest.h>

#include "platform/ini.h"

namespace {

using qvl::IniFile;

constexpr const char *kFile = "; a comment line\n"
                              "[Device3]\n"
                              "Module0 = Balance  \n"
                              "module1=\"  quoted  \"\n"
                              "Empty=\n"
                              "  ;Module2=commented\n"
                              "Long=abcdefghijklmnopqrstuvwxyz\n"
                              "Number= 42abc\n"
                              "Negative=-17\n"
                              "Word=abc\n"
                              "Module0=second wins never\n"
                              "NoEquals\n"
                              "[device3]\n"
                              "Module5=in a later section of the same name\n"
                              "[Other]\r\n"
                              "Key=crlf value\r\n";

struct StringCase {
  const char *section;
  const char *key;
  const char *def;
  size_t size;
  const char *expected;
};

constexpr StringCase kStringCases[] = {
    {"Device3", "Module0", "", 12, "Balance"},          // blanks around the value removed
    {"DEVICE3", "MODULE0", "", 12, "Balance"},          // case of section and key ignored
    {"Device3", "Module1", "", 80, "  quoted  "},       // one pair of quotes removed, inside kept
    {"Device3", "Empty", "dflt", 12, ""},               // present but empty: not the default
    {"Device3", "Module2", "dflt", 12, "dflt"},         // a commented key is absent
    {"Device3", "Missing", "  dflt  ", 12, "dflt"},     // the default, trimmed
    {"Nowhere", "Module0", "x", 12, "x"},               // a missing section
    {"Device3", "Long", "", 12, "abcdefghijk"},         // cut to the buffer: 11 characters
    {"Device3", "Long", "", 1, ""},                     // room for the terminator only
    {"Device3", "Long", "", 0, ""},                     // no room at all
    {"Device3", "Module5", "none", 12, "none"},         // the first section of a name wins
    {"Other", "Key", "", 40, "crlf value"},             // CR LF line ends
};

TEST(IniFile, ReadsStringsWithProfileSemantics) {
  IniFile ini = IniFile::parse(kFile);
  for (const StringCase &c : kStringCases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key + " size " + std::to_string(c.size));
    EXPECT_EQ(ini.getString(c.section, c.key, c.def, c.size), c.expected);
  }
}

TEST(IniFile, ReadsIntegers) {
  IniFile ini = IniFile::parse(kFile);
  struct {
    const char *key;
    int32_t def;
    int32_t expected;
  } cases[] = {
      {"Number", 7, 42},    // leading digits, blanks skipped
      {"Negative", 7, -17}, // a sign is read
      {"Word", 7, 0},       // present without digits: 0
      {"Missing", 7, 7},    // absent: the default
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(ini.getInt("Device3", c.key, c.def), c.expected);
  }
}

TEST(IniFile, ListsSectionsAndKeysInFileOrder) {
  IniFile ini = IniFile::parse(kFile);
  EXPECT_EQ(ini.sections(), (std::vector<std::string>{"Device3", "Other"}));
  std::vector<std::string> keys = ini.keys("device3");
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(keys[0], "Module0");
  EXPECT_EQ(keys[1], "module1");
}

TEST(IniFile, MissingFileReadsAsEmpty) {
  IniFile ini = IniFile::load("/nonexistent/QVL.INI");
  EXPECT_EQ(ini.getString("Device3", "Module0", "d", 12), "d");
  EXPECT_TRUE(ini.sections().empty());
}

TEST(IniFile, GarbageNeverBreaksTheReader) {
  const char raw[] = "[[[\n=\n]]]=x\n[unterminated\nk=v\n\0\0=\xff\xfe\n";
  std::string junk(raw, sizeof raw - 1);
  IniFile ini = IniFile::parse(junk);
  EXPECT_EQ(ini.getString("unterminated", "k", "", 12), "v");
}

} // namespace
