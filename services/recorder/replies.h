// Taking device replies apart. A device joins the words inside each reply item with its
// reply-part separator (RP, one blank by default) and the items with one blank; READ and
// AREAD put five values to an item, or with echo on one "REA 30100 value" per item, and
// end a failed read with "READ failed" after the values read before it. With error
// replies on, a failed command answers only "ERROR <code>".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvl::rec {

// How a device shapes its replies (DCONFIG RP and FI, DOPTIONS E).
struct ReplyForm {
  std::string separator = " "; // reply-part separator bytes
  std::string prefix;          // device prefix ("3"), empty when unknown
  bool echo = false; // replies are also recognised by their echo words, which may come and go
  // True when the separator can be told apart from value texts, so that values of a
  // range can be split; otherwise channels are read one at a time.
  bool rangesSplittable() const;
};

// "RP=20" or "FI=33" (DCONFIG of one category, "DCO " in front with echo on).
bool parseConfigReply(std::string_view reply, ReplyForm &form);
// "E=0 A=0 D=0" or "DOP E=1 A=0 D=0" (DOPTIONS).
bool parseOptionsReply(std::string_view reply, ReplyForm &form);

// The words of a reply: split at blanks and at the separator.
std::vector<std::string> replyWords(std::string_view reply, const ReplyForm &form);

// "ERROR <code>" (error replies) in any separator; nullopt for other replies.
std::optional<int> errorReply(std::string_view reply, const ReplyForm &form);

struct ReadReply {
  std::vector<std::string> values;  // value texts in channel order
  std::vector<std::string> numbers; // with echo: the full channel number of each value
  bool failed = false;              // the read stopped at the channel after the values
  std::optional<int> errorCode;     // "ERROR <code>": the whole command failed
  bool understood = true;           // false: the reply has not the form of a read reply
};

// A reply of READ or AREAD over channels whose values are read (command word "READ" or
// "AREAD"). With ranges not splittable the whole reply is one value.
ReadReply parseReadReply(std::string_view reply, const ReplyForm &form, std::string_view command,
                         bool oneChannel);

// "30100 N=Temp1" (SHOW of one attribute): the full channel number and the value.
std::optional<std::pair<std::string, std::string>> parseShowReply(std::string_view reply, const ReplyForm &form,
                                                                  char attribute);

// A value text as a sample: a number when the text reads as one, else text, with the
// alarm marks AREAD adds ("/High", "\Low") taken off.
struct SampleValue {
  std::optional<double> number;
  std::string text;  // empty when the value is a number
  std::string alarm; // "/High\Low" or empty
};
SampleValue splitValue(std::string_view text);

} // namespace qvl::rec
