#include "storage/settings_store.h"

namespace kestrin::storage {
namespace {

int AsInt(int64_t v) { return static_cast<int>(v); }

std::string OrDefault(std::string value, const char* fallback) {
  return value.empty() ? std::string(fallback) : value;
}

}  // namespace

void ReadSettings(Database& db, run::TRDATABASE& s) {
  {
    Statement row = db.Prepare("select * from base limit 1");
    if (row.Step()) {
      s.loaded = true;
      s.Trojancode = row.Text("Trojancode");
      s.userAgent = row.Text("userAgent");
      s.delaytime = AsInt(row.Int("delaytime", 30));
      s.attempts = AsInt(row.Int("trymax", 1)) + 1;
      s.isproxy = AsInt(row.Int("isproxy"));
      s.proxyURL = row.Text("proxyURL");
      s.proxyport = AsInt(row.Int("proxyport"));
      s.proxyuser = row.Text("proxyuser");
      s.proxypwd = row.Text("proxypwd");
      s.recplansel = row.Text("recplansel");
      s.isloginrun = row.Bool("isloginrun");
      s.ismini = row.Bool("ismini");
      s.isauto = row.Bool("isauto");
      s.autoupdate = row.Bool("autoupdate");
      s.reccj = AsInt(row.Int("reccj"));
      s.recmg = AsInt(row.Int("recmg"));
      s.recpost = AsInt(row.Int("recpost"));
      s.recplan = AsInt(row.Int("recplan"));
      s.readtimeout = AsInt(row.Int("readtimeout", 60));
      s.transrule = OrDefault(row.Text("transrule"), run::kDefaultTransRule);
      s.transrule2 = OrDefault(row.Text("transrule2"), run::kDefaultTransRule2);
      s.transruleyd = OrDefault(row.Text("transruleyd"), run::kDefaultTransRuleYd);
    } else {
      s.loaded = false;
    }
  }
  s.runplans = ",";
  s.timeplans = ",";
  Statement timed = db.Prepare("select id from plan where istime<>0");
  while (timed.Step()) s.timeplans += std::to_string(timed.Int(0)) + ",";
}

void WriteSelections(Database& db, const run::TRDATABASE& s) {
  Statement st = db.Prepare(
      "update base set reccj=:reccj,recmg=:recmg,recpost=:recpost,recplan=:recplan,"
      "recplansel=:recplansel");
  st.Bind("reccj", s.reccj).Bind("recmg", s.recmg).Bind("recpost", s.recpost);
  st.Bind("recplan", s.recplan).Bind("recplansel", s.recplansel);
  st.Exec();
}

}  // namespace kestrin::storage
