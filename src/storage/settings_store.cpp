/*
 * Connects the settings record to table base. ReadSettings fills TRDATABASE from the first row. On
 * the way it pulls numbers into their allowed ranges, puts the built-in defaults in place of empty
 * rules and addresses, and rebuilds the list of timed plans from table plan. WriteSelections
 * stores only the editors' positions and the ticked plans. ReadSettingColumns and
 * WriteSettingColumn give the headless editor a view of base one column at a time, driven by the
 * catalogue in settings.cpp. WriteSettingColumn expects a value that CheckSettingValue has already
 * accepted.
 */
#include "storage/settings_store.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace kestrin::storage {
namespace {

// A plain narrowing cast with no clamping. The fields that need a range clamp or replace the
// result after this call.
int AsInt(int64_t v) { return static_cast<int>(v); }

// An empty column means the built-in default. After a row is read, these fields never hold an
// empty string.
std::string OrDefault(std::string value, const char* fallback) {
  return value.empty() ? std::string(fallback) : value;
}

}  // namespace

void ReadSettings(Database& db, storage::TRDATABASE& s) {
  {
    Statement row = db.Prepare("select * from base limit 1");
    if (row.Step()) {
      s.loaded = true;
      s.Trojancode = row.Text("Trojancode");
      s.userAgent = row.Text("userAgent");
      s.delaytime = AsInt(row.Int("delaytime", 30));
      // Counts tries, not retries. For example, trymax 3 gives 4 attempts of each network step.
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
      // A negative value becomes 0, which means "use the default" for each of these four bounds.
      s.transfertimeout = std::max(0, AsInt(row.Int("transfertimeout")));
      s.downloadtimeout = std::max(0, AsInt(row.Int("downloadtimeout")));
      s.minspeed = std::max(0, AsInt(row.Int("minspeed")));
      s.minspeedafter = std::max(0, AsInt(row.Int("minspeedafter")));
      s.downloadmax = AsInt(row.Int("downloadmax", storage::kDefaultDownloadMax));
      // 0 or a negative value falls back to 256 MB. A large value is kept as it is, with no upper
      // clamp here.
      if (s.downloadmax <= 0) s.downloadmax = storage::kDefaultDownloadMax;
      // Clamped into [1, 64]. For example, workers 100 gives 64 and 0 gives 1. hostlimit and
      // renderpool below work the same way with their own maximums.
      s.workers = std::clamp(AsInt(row.Int("workers", storage::kDefaultWorkers)), 1, storage::kMaxWorkers);
      s.hostlimit =
          std::clamp(AsInt(row.Int("hostlimit", storage::kDefaultHostLimit)), 1, storage::kMaxHostLimit);
      s.renderrecycle = AsInt(row.Int("renderrecycle", storage::kDefaultRenderRecycle));
      if (s.renderrecycle <= 0) s.renderrecycle = storage::kDefaultRenderRecycle;
      s.renderpool =
          std::clamp(AsInt(row.Int("renderpool", storage::kDefaultRenderPool)), 1, storage::kMaxRenderPool);
      s.transrule = OrDefault(row.Text("transrule"), storage::kDefaultTransRule);
      s.transrule2 = OrDefault(row.Text("transrule2"), storage::kDefaultTransRule2);
      s.transruleyd = OrDefault(row.Text("transruleyd"), storage::kDefaultTransRuleYd);
      s.transurl = OrDefault(row.Text("transurl"), storage::kDefaultTransUrl);
      s.transurlyd = OrDefault(row.Text("transurlyd"), storage::kDefaultTransUrlYd);
      s.libreurl = OrDefault(row.Text("libreurl"), storage::kDefaultLibreUrl);
      s.librekey = row.Text("librekey");
      // A piece size outside the allowed range (an edit in the table) is
      // taken as the nearest allowed one.
      int64_t piece = row.Int("librepiece", storage::kDefaultLibrePiece);
      // A value that is not positive takes the default before clamping, so 0 gives 5000, not 100.
      // A value of 50 is clamped up to 100.
      if (piece <= 0) piece = storage::kDefaultLibrePiece;
      s.librepiece = static_cast<int>(std::clamp<int64_t>(piece, storage::kMinLibrePiece, storage::kMaxLibrePiece));
    } else {
      // With no row, only loaded changes. Every other field keeps what it held before this call.
      s.loaded = false;
    }
  }
  // Runs whether or not base had a row. With timed plans 3 and 7, timeplans becomes ",3,7," and
  // runplans is just ",".
  s.runplans = ",";
  s.timeplans = ",";
  Statement timed = db.Prepare("select id from plan where istime<>0");
  while (timed.Step()) s.timeplans += std::to_string(timed.Int(0)) + ",";
}

void WriteSelections(Database& db, const storage::TRDATABASE& s) {
  // Has no where clause, so every row of base is changed. With no row, nothing is stored. The
  // result of Exec is not checked, in keeping with the shutdown rule that errors are ignored.
  Statement st = db.Prepare(
      "update base set reccj=:reccj,recmg=:recmg,recpost=:recpost,recplan=:recplan,"
      "recplansel=:recplansel");
  st.Bind("reccj", s.reccj).Bind("recmg", s.recmg).Bind("recpost", s.recpost);
  st.Bind("recplan", s.recplan).Bind("recplansel", s.recplansel);
  st.Exec();
}

std::vector<std::pair<std::string, std::string>> ReadSettingColumns(Database& db) {
  std::vector<std::pair<std::string, std::string>> values;
  Statement row = db.Prepare("select * from base limit 1");
  // No row gives an empty list, even though the columns exist.
  if (!row.Step()) return values;
  for (const storage::SettingInfo& info : storage::SettingsCatalog()) {
    // Catalogue settings with no column in this database are left out of the list, not shown as
    // empty.
    if (!row.HasColumn(info.name)) continue;
    std::string value;
    switch (info.kind) {
      case storage::SettingKind::kBool: value = row.Bool(info.name) ? "1" : "0"; break;
      case storage::SettingKind::kInt:
      case storage::SettingKind::kChoice:
        // A null number becomes "", so it is not mistaken for a stored 0.
        value = row.IsNull(info.name) ? std::string() : std::to_string(row.Int(info.name));
        break;
      default: value = row.Text(info.name); break;
    }
    values.emplace_back(info.name, std::move(value));
  }
  return values;
}

bool WriteSettingColumn(Database& db, const storage::SettingInfo& info, const std::string& value,
                        std::string* error) {
  // The column name comes from the catalogue, never from the user, and must
  // exist in this file's table.
  const storage::SettingInfo* known = storage::FindSetting(info.name);
  bool present = false;
  for (const std::string& c : db.Columns("base")) {
    const std::string_view name = info.name;
    // Compares each column name with the setting name, folding only ASCII letters. present stays
    // true once any column matches.
    present = present || std::equal(c.begin(), c.end(), name.begin(), name.end(), [](char a, char b) {
                return (a >= 'A' && a <= 'Z' ? a + 32 : a) == (b >= 'A' && b <= 'Z' ? b + 32 : b);
              });
  }
  if (!known || known != &info || !present) {
    if (error) *error = std::string("数据库中没有设置项 ") + info.name;
    return false;
  }
  // Only a database server refuses NUL bytes, so the embedded file keeps such text as it is.
  if (db.is_server() && value.find('\0') != std::string::npos) {
    // A server's text cannot hold one: refused, never cut short. The
    // settings table has one row, and no id to name.
    if (error) *error = std::string("表base的字段") + info.name + "含有NUL字符（\\0），数据库服务器无法保存，未作更改";
    return false;
  }
  std::optional<int64_t> rows = db.QueryInt("select count(*) from base");
  // When base is empty, a blank row is inserted first, so the update below has a row to change.
  // Its other columns take their table defaults.
  if (!rows || (*rows == 0 && !db.Execute("insert into base (userAgent) values ('')"))) {
    if (error) *error = db.error();
    return false;
  }
  // The name is put in double quotes as an identifier. There is no where clause, because base
  // holds a single row.
  Statement st = db.Prepare(std::string("update base set \"") + info.name + "\"=:value");
  const bool number = info.kind == storage::SettingKind::kBool || info.kind == storage::SettingKind::kInt ||
                      info.kind == storage::SettingKind::kChoice;
  if (number)
    st.Bind("value", static_cast<int64_t>(std::stoll(value)));
  else
    st.Bind("value", value);
  if (!st.Exec()) {
    // The statement's own error is preferred. The database's error is used only when the statement
    // gives none.
    if (error) *error = st.error().empty() ? db.error() : st.error();
    return false;
  }
  return true;
}

}  // namespace kestrin::storage
