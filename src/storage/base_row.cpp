/*
 * Reads and writes the settings row of table base as a BaseRow. ReadBaseRow fills every field by
 * column name from the first row it gets. WriteBaseRow first makes sure the table holds a row,
 * then overwrites every column the editor owns with one update, so a field added to BaseRow needs
 * a read, a set clause and a Bind.
 */
#include "storage/base_row.h"

#include "storage/database.h"

namespace kestrin::storage {

bool ReadBaseRow(Database& db, BaseRow& r) {
  Statement st = db.Prepare("select * from base limit 1");
  // When there is no row or the query fails, it returns before any field is touched, so r keeps
  // what the caller put there.
  if (!st.Step()) return false;
  r.isloginrun = st.Bool("isloginrun");
  r.isauto = st.Bool("isauto");
  r.ismini = st.Bool("ismini");
  r.autoupdate = st.Bool("autoupdate");
  // The second arguments to Int repeat BaseRow's initialisers (30, 60, 1, 80, 5000, 256, 1, 2,
  // 200, 2), and they should stay in step when a default changes.
  r.delaytime = static_cast<int>(st.Int("delaytime", 30));
  r.readtimeout = static_cast<int>(st.Int("readtimeout", 60));
  r.trymax = static_cast<int>(st.Int("trymax", 1));
  r.isproxy = static_cast<int>(st.Int("isproxy"));
  r.proxyurl = st.Text("proxyURL");
  r.proxyport = static_cast<int>(st.Int("proxyport", 80));
  r.proxyuser = st.Text("proxyuser");
  r.proxypwd = st.Text("proxypwd");
  r.Trojancode = st.Text("Trojancode");
  r.userAgent = st.Text("userAgent");
  r.transrule = st.Text("transrule");
  r.transrule2 = st.Text("transrule2");
  r.transruleyd = st.Text("transruleyd");
  r.transurl = st.Text("transurl");
  r.transurlyd = st.Text("transurlyd");
  r.libreurl = st.Text("libreurl");
  r.librekey = st.Text("librekey");
  r.librepiece = static_cast<int>(st.Int("librepiece", 5000));
  r.transfertimeout = static_cast<int>(st.Int("transfertimeout"));
  r.downloadtimeout = static_cast<int>(st.Int("downloadtimeout"));
  r.minspeed = static_cast<int>(st.Int("minspeed"));
  r.minspeedafter = static_cast<int>(st.Int("minspeedafter"));
  r.downloadmax = static_cast<int>(st.Int("downloadmax", 256));
  r.workers = static_cast<int>(st.Int("workers", 1));
  r.hostlimit = static_cast<int>(st.Int("hostlimit", 2));
  r.renderrecycle = static_cast<int>(st.Int("renderrecycle", 200));
  r.renderpool = static_cast<int>(st.Int("renderpool", 2));
  return true;
}

bool WriteBaseRow(Database& db, const BaseRow& r) {
  // Counts the rows first so that an empty table gets a row to update; a failed count returns
  // false before anything is written.
  std::optional<int64_t> rows = db.QueryInt("select count(*) from base");
  if (!rows) return false;
  // Only userAgent is given; the update below then sets every other column it names.
  if (*rows == 0 && !db.Execute("insert into base (userAgent) values ('')")) return false;
  // With no where clause, the update writes every row of base.
  Statement st = db.Prepare(
      "update base set isloginrun=:isloginrun, isauto=:isauto, ismini=:ismini, "
      "autoupdate=:autoupdate, delaytime=:delaytime, readtimeout=:readtimeout, trymax=:trymax, "
      "isproxy=:isproxy, proxyURL=:proxyurl, proxyport=:proxyport, proxyuser=:proxyuser, "
      "proxypwd=:proxypwd, Trojancode=:Trojancode, userAgent=:userAgent, transrule=:transrule, "
      "transrule2=:transrule2, transruleyd=:transruleyd, transurl=:transurl, "
      "transurlyd=:transurlyd, libreurl=:libreurl, librekey=:librekey, librepiece=:librepiece, "
      "transfertimeout=:transfertimeout, downloadtimeout=:downloadtimeout, minspeed=:minspeed, "
      "minspeedafter=:minspeedafter, downloadmax=:downloadmax, workers=:workers, hostlimit=:hostlimit, "
      "renderrecycle=:renderrecycle, renderpool=:renderpool");
  // Each :name in the update needs a Bind here with the same spelling, including case, such as
  // :Trojancode and :userAgent.
  st.Bind("isloginrun", r.isloginrun).Bind("isauto", r.isauto).Bind("ismini", r.ismini);
  st.Bind("autoupdate", r.autoupdate).Bind("delaytime", r.delaytime);
  st.Bind("readtimeout", r.readtimeout).Bind("trymax", r.trymax).Bind("isproxy", r.isproxy);
  st.Bind("proxyurl", r.proxyurl).Bind("proxyport", r.proxyport);
  st.Bind("proxyuser", r.proxyuser).Bind("proxypwd", r.proxypwd);
  st.Bind("Trojancode", r.Trojancode).Bind("userAgent", r.userAgent);
  st.Bind("transrule", r.transrule).Bind("transrule2", r.transrule2);
  st.Bind("transruleyd", r.transruleyd);
  st.Bind("transurl", r.transurl).Bind("transurlyd", r.transurlyd).Bind("libreurl", r.libreurl);
  st.Bind("librekey", r.librekey).Bind("librepiece", r.librepiece);
  st.Bind("transfertimeout", r.transfertimeout).Bind("downloadtimeout", r.downloadtimeout);
  st.Bind("minspeed", r.minspeed).Bind("minspeedafter", r.minspeedafter);
  st.Bind("downloadmax", r.downloadmax);
  st.Bind("workers", r.workers).Bind("hostlimit", r.hostlimit);
  st.Bind("renderrecycle", r.renderrecycle).Bind("renderpool", r.renderpool);
  return st.Exec();
}

}  // namespace kestrin::storage
