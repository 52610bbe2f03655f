// The settings record: the one row of table base, read at start-up and
// whenever the settings editor saves or closes. One instance is shared by the
// whole program; network code reads its attempt budget and time-out here.
#pragma once

#include <string>

namespace kestrin::storage {
class Database;
}

namespace kestrin::run {

// Patterns that cut a translation out of the services' answers when the
// settings leave them empty.
inline constexpr const char* kDefaultTransRule =
    "<span id=result_box class=<%var%>><%content%></span></div></div><div id=gt-res-tools";
inline constexpr const char* kDefaultTransRule2 = "<span title=<%var%>><%content%></span>";
inline constexpr const char* kDefaultTransRuleYd = "<textarea<%var%>name=\"o\"><%content%></textarea>";

struct TRDATABASE {
  bool loaded = false;
  std::string Trojancode;  // hijack signature; empty disables the test
  std::string userAgent;
  int delaytime = 0;   // seconds between two rounds of list collection
  int attempts = 0;    // tries of every network step: trymax + 1
  int isproxy = 0;     // 0 direct, 1 named proxy, 2 the environment's proxy settings
  std::string proxyURL;
  int proxyport = 0;
  std::string proxyuser;
  std::string proxypwd;
  std::string recplansel;  // ",id,id" ticked plans at the last exit
  std::string runplans;    // timed plans now inside their window; "," after a load
  bool isloginrun = false;
  bool ismini = false;
  bool isauto = false;
  bool autoupdate = false;
  std::string timeplans;  // "," + id + "," for every timed plan
  int reccj = 0, recmg = 0, recpost = 0, recplan = 0;  // editors' remembered positions
  int readtimeout = 0;  // seconds without response before a network step is abandoned
  // Bounds on one transfer besides the silence of readtimeout, so that a
  // server that drips a byte now and then cannot hold a step for ever.
  // 0 takes the default of each (see net::TransferBoundsOf).
  int transfertimeout = 0;  // seconds a page request may take in all
  int downloadtimeout = 0;  // seconds a download into a file may take in all
  int minspeed = 0;         // bytes a second the average must reach ...
  int minspeedafter = 0;    // ... once this many seconds have passed since the first byte
  std::string transrule, transrule2, transruleyd;
};

// Reads the settings row. With no row, `loaded` is false and every other field
// keeps its value; timeplans is rebuilt and runplans reset either way.
void LoadSettings(storage::Database& db, TRDATABASE& settings);

// Saves the ticked plans and the editors' positions at shutdown. Errors are
// ignored: an exit never waits on this save.
void SaveSelections(storage::Database& db, const TRDATABASE& settings);

}  // namespace kestrin::run
