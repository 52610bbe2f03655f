// The settings row of table base as the settings editor edits it: every
// column the editor shows, read and written whole.
#pragma once

#include <string>

namespace kestrin::storage {

class Database;

struct BaseRow {
  bool isloginrun = false, isauto = false, ismini = false, autoupdate = false;
  int delaytime = 30, readtimeout = 60, trymax = 1;
  int isproxy = 0;  // 0 direct, 1 named proxy, 2 the environment's settings
  std::string proxyurl;
  int proxyport = 80;
  std::string proxyuser, proxypwd;
  std::string Trojancode, userAgent;
  std::string transrule, transrule2, transruleyd;
  std::string transurl, transurlyd, libreurl, librekey;
  int librepiece = 5000;
  // Bounds of one transfer; 0 takes the built-in value.
  int transfertimeout = 0, downloadtimeout = 0, minspeed = 0, minspeedafter = 0;
  int downloadmax = 256;  // MB one downloaded file may hold
  int workers = 1;        // run threads taking articles at once
  int hostlimit = 2;      // fetches to one host at once
  int renderrecycle = 200;  // pages the page renderer shows before it is started afresh
  int renderpool = 2;       // page renderers at once
};

// Reads the first row of base; false when there is none (row keeps defaults).
bool ReadBaseRow(Database& db, BaseRow& row);
// Writes the row back (inserting it when the table is empty). False on error.
bool WriteBaseRow(Database& db, const BaseRow& row);

}  // namespace kestrin::storage
