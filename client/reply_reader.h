// The reply shapes: how a device's reply to each command the client layer sends is taken
// apart, whatever another client of the device set. A reply is made of items joined by
// one blank; inside an item the words are joined by the reply-part separator (CCONFIG
// RP: any 0 to 6 bytes, one blank by default). With option E (echo) on, replies carry
// the command's first three letters ("SHO 30100 N=T1", one "REA 30100 5" item per value);
// with option A, a failed command answers only "ERROR <code>". A reply longer than the
// router carries becomes "ERROR 30" (outcome 30).
//
// Each reader takes the reply and the form the session has learnt, and says whether
// the reply fits: kNotShape when it cannot be this command's reply under that form (the
// session then learns the form again and reads once more), kDoubtful when it fits but
// would also fit another separator (a range of values without echo). The readers are
// pure; tests/client/reply_shapes.json holds a table of replies and what they read as.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::client {

// What the session knows of the device's settings (DCONFIG RP, CP and FI).
struct ReplyForm {
  std::string separator = " ";          // RP: joins the words inside reply items
  std::string commandSeparators = " ,"; // CP: split command lines
  std::string prefix;                   // FI: leads every full channel number
};

enum class Fit { kFits, kDoubtful, kNotShape };

template <typename T> struct Parsed {
  Fit fit = Fit::kNotShape;
  T value{};
  bool fits() const { return fit != Fit::kNotShape; }
};

// An outcome for a failure the device reported without a code ("SHOW failed").
inline constexpr int kFailedWithoutCode = -1;

// The words of a reply: split at blanks and at the separator; empty words dropped.
std::vector<std::string> replyWords(std::string_view reply, std::string_view separator);

// "ERROR <code>" (option A, or a reply too long) under any separator; nullopt otherwise.
std::optional<int> errorReply(std::string_view reply);

// The command's outcome: the one carried with the reply (carried >= 0); else read from
// the text: an error reply's code, kFailedWithoutCode for a reply that ends in
// "<commandWord> failed" (under any separator; any word when commandWord is empty), 0
// otherwise.
int judgeOutcome(std::string_view reply, int carried, std::string_view commandWord);

// A value text as a number when it reads as one (decimal, with sign and exponent, or
// inf/nan), else nullopt.
std::optional<double> numberOf(std::string_view text);

// A full channel number under the device prefix (the prefix and four digits).
bool isFullNumber(std::string_view word, std::string_view prefix);
// A channel name as a device takes it: letters, digits and "_".
bool isNameWord(std::string_view word);

// The alarm marks AREAD adds after a value: "/" (high) or "\" (low) and the monitor's
// name or full number.
struct AlarmMark {
  std::string monitor;
  bool high = true;
  bool operator==(const AlarmMark &) const = default;
};

struct ReadValue {
  std::string text;               // the value text, without alarm marks
  std::optional<double> number;   // when the text reads as a number
  std::vector<AlarmMark> alarms;  // AREAD only
  std::string channel;            // the full channel number, when echo gave it
};

// A value text as AREAD (marks true) or READ gives it.
ReadValue valueOf(std::string_view text, bool marks);

struct ReadReply {
  std::vector<ReadValue> values; // the values read, in channel order
  int failure = 0;               // the outcome when the read failed (after the values)
};

// READ (marks false) or AREAD (marks true) of one channel or of a range; outcome as
// judgeOutcome gives it.
Parsed<ReadReply> readReply(std::string_view reply, int outcome, const ReplyForm &form, bool marks, bool oneChannel);

struct Shown {
  std::string channel;                  // full channel number
  std::map<char, std::string> attributes; // letter -> value text ("N" -> "T1")
};
Parsed<Shown> showReply(std::string_view reply, const ReplyForm &form);

struct Described {
  std::string channel;
  bool readable = false, writable = false;
  std::vector<std::string> words; // what the channel accepts, after the access word ("E10", "MA" ...)
};
Parsed<Described> describeReply(std::string_view reply, const ReplyForm &form);

struct Listed {
  std::vector<std::string> names;
  // The reply began with "LIS": the echo word, or the first name (a channel may carry that
  // name); it is not in names. The session decides which.
  bool leadingLis = false;
};
Parsed<Listed> listReply(std::string_view reply, const ReplyForm &form);

// ALARMS M, N or C: the entries (full numbers for M and C, names or full numbers for
// N); T: the count as the only entry. echoDropped: "ALA <letter>" was taken off the front.
struct AlarmList {
  std::vector<std::string> entries;
  bool echoDropped = false;
};
Parsed<AlarmList> alarmsReply(std::string_view reply, char letter, const ReplyForm &form);

// One occupied module slot as DHW lists it ("03 Monitor 0 20").
struct Module {
  int slot = 0;
  std::string type;
  int channels = 0;
  bool operator==(const Module &) const = default;
};
Parsed<std::vector<Module>> modulesReply(std::string_view reply, const ReplyForm &form);

// REPORT (level 0): the outcome of the device's last command, "<outcome>", or with echo
// "REP <level> <outcome>" (the level word of echo is 0).
Parsed<int> reportReply(std::string_view reply, const ReplyForm &form);

// DCONFIG of every category, which a device takes under any command-part separators (one
// word): the reply-part separator, command-part separators and prefix it reports. The
// separator is found where it shows itself, between RP's value and RE, so the reply
// reads under any separator, even one not learnt yet.
Parsed<ReplyForm> dconfigReply(std::string_view reply);

// DCONFIG of one byte-string category ("RP", "CP" or "FI"): its bytes ("RP=2C" gives ",";
// "00" the empty string).
Parsed<std::string> configReply(std::string_view reply, std::string_view category);

} // namespace qvl::client
