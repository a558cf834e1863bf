// qvlweb's settings: built-in defaults, then the [Web] section of QVL.INI, then the
// command line.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "services/web/roles.h"

namespace qvl::web {

// The fleet view ([Fleet] of QVL.INI, --fleet): every site's bridge, as its broker shows it.
struct FleetSettings {
  bool on = false;                // --fleet, or a Broker in [Fleet]
  std::string host;               // the broker
  int port = 1883;
  std::vector<std::string> sites; // only these sites (Sites=a,b); empty: every site
  std::string caFile;             // TLS to the broker when set
  std::string username;
  std::string passwordFile;       // mode 0600, its first line
  std::string database;           // postgresql:// URI of the central database, for trends
  int64_t staleAfterMs = 30000;   // a value without a message for this long is stale
};

struct Settings {
  std::string host = "127.0.0.1";
  int port = 8470;
  bool allowRemote = false;       // needed to listen on an address other than loopback
  bool allowPlainRemote = false;  // beyond loopback without TLS (a warning is printed)
  std::string tlsCert;            // PEM: the server's certificate (chain); TLS when set
  std::string tlsKey;             // PEM: its private key, a file others may not read
  std::optional<Readers> readers; // unset: open on loopback, token beyond (fillDefaults)
  std::string database;           // the recorder's database (its default when empty)
  int intervalMs = 500;           // poll cycle
  std::string tokenFile;          // $XDG_CONFIG_HOME/qvl/web.token
  std::string pageDir;            // the page's files
  size_t maxStreams = 64;         // event streams at once
  std::vector<std::string> hosts; // Host names served besides the listening address (--host, Hosts=)
  int headerTimeoutS = 10;        // a request's line and headers must arrive within this
  int idleTimeoutS = 5;           // a kept-alive connection without a next request is closed
  size_t maxClientConnections = 32; // connections of one client address waiting for a request
  size_t maxConnections = 512;    // connections open at once, streams included
  size_t workers = 4;             // threads for the calls that wait on a device or the database
  std::map<int16_t, std::vector<std::string>> watch; // channels always polled (Watch<n>=a,b)
  FleetSettings fleet;
  std::optional<int64_t> staleMs; // every channel's stale bound (Stale=, --stale), unless Stale<n> sets its own
};

enum class ParseResult { Run, Help, Version, Error };

// Reads the [Web] and [Fleet] sections from ini text into settings; unreadable values are reported in
// error and leave the default. Without a Database key of its own the recorder's
// ([Recorder] Database) is taken.
bool applyIni(Settings &s, const std::string &iniText, std::string &error);

// Reads the command line (argv[0] excluded). --router and --config are applied to the
// environment (QVL_ROUTER, QVL_INI) at once, so that QVL.INI is found before the rest
// of the line overrides its [Web] section; call with iniLoaded false first, then again.
ParseResult parseArguments(Settings &s, const std::vector<std::string> &args, bool environmentOnly, std::string &error);

// host:port, [v6]:port or a bare port; false when it does not read as one.
bool parseListen(const std::string &text, std::string &host, int &port);

// 127.0.0.0/8, ::1 and localhost.
bool isLoopback(const std::string &host);

// Connections kept for requests however many streams are open.
inline constexpr size_t kRoomBesideStreams = 16;

// false, with the reason in error, when the bounds contradict each other (streams must
// leave room for requests within MaxConnections).
bool checkLimits(const Settings &s, std::string &error);

// Where and how it may listen: beyond loopback only with allowRemote, and there only
// over TLS unless allowPlainRemote; a certificate goes with a key. false with the reason
// in error; what is allowed but worth a word goes to warnings.
bool checkListening(const Settings &s, std::string &error, std::vector<std::string> &warnings);

// Defaults that depend on the environment: the token file, the database, the page.
void fillDefaults(Settings &s, const std::string &programPath);

const char *usageText();

} // namespace qvl::web
