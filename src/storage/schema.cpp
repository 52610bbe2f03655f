#include "storage/schema.h"

#include "storage/counters.h"

#include <algorithm>
#include <optional>
#include <regex>
#include <string_view>

namespace kestrin::storage {
namespace {

// Booleans are stored as 1/0 (a stored -1 still reads as true); "long text"
// columns are TEXT, short ones VARCHAR(n), which SQLite treats alike.
constexpr std::string_view kCreateTables = R"sql(
create table base (
  userAgent TEXT, Trojancode TEXT, delaytime INTEGER default 30, trymax INTEGER default 1,
  readtimeout INTEGER default 60, isproxy INTEGER default 0, proxyURL VARCHAR(200),
  proxyport INTEGER default 80, proxyuser VARCHAR(100), proxypwd VARCHAR(100),
  isloginrun BOOLEAN default 0, isauto BOOLEAN default 0, ismini BOOLEAN default 0,
  autoupdate BOOLEAN default 0, reccj INTEGER default 0, recmg INTEGER default 0,
  recpost INTEGER default 0, recplan INTEGER default 0, recplansel TEXT default '',
  transrule TEXT default '', transrule2 TEXT default '', transruleyd TEXT default '',
  transurl TEXT default '', transurlyd TEXT default '', libreurl TEXT default '',
  librekey VARCHAR(200) default '', librepiece INTEGER default 5000,
  transfertimeout INTEGER default 0, downloadtimeout INTEGER default 0, minspeed INTEGER default 0,
  minspeedafter INTEGER default 0, downloadmax INTEGER default 256, workers INTEGER default 1,
  hostlimit INTEGER default 2, renderrecycle INTEGER default 200, renderpool INTEGER default 2);

create table Glist (
  G_id INTEGER primary key autoincrement, G_name VARCHAR(100), g_type VARCHAR(10));

create table rule_c (
  id INTEGER primary key autoincrement, name VARCHAR(255), g_id INTEGER,
  Urllist TEXT, autolist BOOLEAN default 0, Urlautolist TEXT, autoliststart VARCHAR(50),
  autolistend VARCHAR(50), autostep INTEGER, RLlist TEXT, RLlisttitle TEXT, Urlfile TEXT,
  urlattr TEXT, sort INTEGER, getall BOOLEAN default 0, getnum INTEGER,
  getrandom BOOLEAN default 0, len_t INTEGER, lentl INTEGER,
  Compresspage BOOLEAN default 0, charset INTEGER default 0, accessdelay INTEGER default 0,
  isurlencode BOOLEAN default 1, subpageflag INTEGER default 0, subpagepost BOOLEAN default 0,
  RLpage TEXT, RLpageurl TEXT, URLpage TEXT, subpageRL2 TEXT, subpageurl2 TEXT,
  subpagestart VARCHAR(50), subpageend VARCHAR(50), subpagestep INTEGER, subpagecode TEXT,
  subpageendcode TEXT, pagesname TEXT, pagesitem TEXT, pagesrule TEXT, pagesurl TEXT,
  userparaname TEXT, userpararule TEXT, userparaflag TEXT, zhengliname TEXT, zhengliitem TEXT,
  down BOOLEAN default 0, filetype TEXT, filedownurl TEXT, filedownsign TEXT, URLlogin TEXT,
  lgcookies TEXT, renderlist BOOLEAN default 0, renderpage BOOLEAN default 0,
  renderwait TEXT default '', rendersettle INTEGER default 500, rendertime INTEGER default 20,
  renderpics BOOLEAN default 0);

create table rule_key (
  id INTEGER primary key autoincrement, name VARCHAR(255), g_id INTEGER,
  key_title TEXT, key_content TEXT default '', mg_title TEXT, mg_content TEXT,
  Synword TEXT default '', imgmark BOOLEAN default 0, imgmarkfilename VARCHAR(255),
  imgwz INTEGER, imgalpha INTEGER, logow REAL, logoh REAL);

create table rule_post (
  id INTEGER primary key autoincrement, name VARCHAR(255), g_id INTEGER,
  URLpost VARCHAR(255), URLchk VARCHAR(255), isreply BOOLEAN default 0, URLreply VARCHAR(255),
  codepage INTEGER, URLfile VARCHAR(255), ymupdir INTEGER, Len_t_s INTEGER, Len_t_l INTEGER,
  Len_c_s INTEGER, len_c_l INTEGER, iscut BOOLEAN default 0, isubb BOOLEAN default 0,
  iscrlf BOOLEAN default 0, ptitle VARCHAR(100), pcontent VARCHAR(100), puser VARCHAR(100),
  ppsw VARCHAR(100), psurl VARCHAR(100), pfiles VARCHAR(100), paralist TEXT, para1 TEXT,
  userlist TEXT, transmod INTEGER default 0, TransLang INTEGER, TransParas TEXT,
  FTP BOOLEAN default 0, FTPserver VARCHAR(255), FTPport INTEGER default 21, FTPuser VARCHAR(100),
  FTPpsw VARCHAR(100), FTPpasv BOOLEAN default 0, pathfile VARCHAR(255),
  ftpdelay INTEGER default 0, ftpisproxy INTEGER default 0, ftpproxyURL VARCHAR(200) default '',
  ftpproxyport INTEGER default 80, ftpproxyuser VARCHAR(200) default '',
  ftpproxypwd VARCHAR(200) default '', isloginpost BOOLEAN default 0, postaddurl VARCHAR(255),
  postcookies TEXT, postokcode VARCHAR(255),
  postkind INTEGER default 0, wpurl VARCHAR(255) default '', wpuser VARCHAR(100) default '', wppsw VARCHAR(200) default '', wpstatus VARCHAR(20) default 'publish',
  wptimeitem VARCHAR(100) default '', wpcategories TEXT default '', wpcatitem VARCHAR(100) default '', wptags TEXT default '', wptagitem VARCHAR(100) default '',
  wpauthor VARCHAR(100) default '', wptitleitem VARCHAR(100) default '标题', wpcontentitem VARCHAR(100) default '正文', wpexcerptitem VARCHAR(100) default '', wpslug BOOLEAN default 0);

create table plan (
  id INTEGER primary key autoincrement, name VARCHAR(255), g_id INTEGER, sn INTEGER default 0,
  rulecj INTEGER, rulemg INTEGER, rulepost INTEGER, plandelay INTEGER default 30,
  chkmode INTEGER default 0, selfchk BOOLEAN default 0, forcepost BOOLEAN default 0,
  postsort BOOLEAN default 0, filepath VARCHAR(255), prename VARCHAR(100), ymdir INTEGER default 0,
  deldownfile BOOLEAN default 0, istime BOOLEAN default 0, autotime TEXT);

create table list (
  id INTEGER primary key autoincrement, planid INTEGER, title VARCHAR(255), link VARCHAR(255),
  listlink TEXT default '', litpic VARCHAR(255), chkflag BOOLEAN default 0,
  actionflag BOOLEAN default 0, postflag BOOLEAN default 0, errflag INTEGER default 0,
  posttime DATETIME default (datetime('now','localtime')), claimedby TEXT default '',
  claimstage INTEGER default 0, claimdeaths INTEGER default 0, uploadpending TEXT default '',
  postedtime DATETIME, leaseuntil BIGINT default 0, doubtby TEXT default '');

create table planrun (
  planid INTEGER primary key, listby TEXT default '', listlease BIGINT default 0,
  listlast BIGINT default 0, articleby TEXT default '', articlelease BIGINT default 0,
  laststart BIGINT default 0, restuntil BIGINT default 0, backoff INTEGER default 0);

create table hostrest (host TEXT primary key, restuntil BIGINT default 0);

insert into base (userAgent, Trojancode) values
  ('Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36', '');
)sql";

// Indexes, not constraints: the duplicate test and the queue stay fast at a
// million rows, and duplicates are still kept out by the collection code.
// The duplicate test compares links and titles without regard to ASCII
// letter case, through the NOCASE indexes; the plain ones serve the grids'
// sort orders; list(planid, actionflag) serves the grids' queue views, and
// the partial index of queued rows keeps every pick of the next article an
// index search however many processed rows the table holds.
// On a server the case-free ones are expression indexes on lower(… collate
// "C"), which lowers ASCII letters only, as NOCASE does; the duplicate test's
// server statements compare the same expressions.
struct ListIndex {
  const char* name;
  const char* create;
  const char* create_pg;
};
constexpr ListIndex kListIndexes[] = {
    // On a server the indexes that find a link or a title by equality are
    // hash indexes: a btree refuses a row larger than about 2.7 kB, so one
    // long link would fail its whole list page there, while KS.db takes it.
    {"list_link", "create index if not exists list_link on list(link)",
     "create index if not exists list_link on list using hash (link)"},
    {"list_title", "create index if not exists list_title on list(title)",
     "create index if not exists list_title on list using hash (title)"},
    {"list_plan_action", "create index if not exists list_plan_action on list(planid, actionflag)",
     "create index if not exists list_plan_action on list(planid, actionflag)"},
    {"list_link_nocase", "create index if not exists list_link_nocase on list(link collate nocase)",
     "create index if not exists list_link_nocase on list using hash (lower(link collate \"C\"))"},
    {"list_title_nocase",
     "create index if not exists list_title_nocase on list(title collate nocase)",
     "create index if not exists list_title_nocase on list using hash (lower(title collate \"C\"))"},
    {"list_queued", "create index if not exists list_queued on list(planid, id) where actionflag=0",
     "create index if not exists list_queued on list(planid, id) where actionflag=0"},
    // The console's lists: posts in doubt, the rows workers hold and failed
    // rows are few, kept in small partial indexes that no claim can use (a
    // claim's statement never implies their conditions).
    {"list_doubt", "create index if not exists list_doubt on list(planid, id) where errflag=11 and postflag=0",
     "create index if not exists list_doubt on list(planid, id) where errflag=11 and postflag=0"},
    {"list_held", "create index if not exists list_held on list(claimedby, id) where claimedby<>''",
     "create index if not exists list_held on list(claimedby, id) where claimedby<>''"},
    {"list_failed", "create index if not exists list_failed on list(planid, errflag, id) where errflag<>0",
     "create index if not exists list_failed on list(planid, errflag, id) where errflag<>0"},
};

// The server's form of a table or column definition written for SQLite. The
// column types map so that every value keeps its SQLite reading: booleans
// stay integers 1/0, short texts become unbounded text (SQLite never cut a
// long title), the automatic ids become serial, REAL becomes double
// precision and the date columns text in SQLite's 'YYYY-MM-DD HH:MM:SS'
// form, so comparisons with the article window's dates read alike. Done by
// mapping rather than a second copy of every definition, so that a column
// added to a table reaches both backends.
std::string ServerDdl(std::string_view sqlite_ddl) {
  static const std::pair<std::regex, const char*> kMaps[] = {
      {std::regex(R"(INTEGER primary key autoincrement)", std::regex::icase), "serial primary key"},
      {std::regex(R"(\bVARCHAR\(\d+\))", std::regex::icase), "TEXT"},
      {std::regex(R"(\bBOOLEAN\b)", std::regex::icase), "INTEGER"},
      {std::regex(R"(\bREAL\b)", std::regex::icase), "double precision"},
      {std::regex(R"(default \(datetime\('now',\s*'localtime'\)\))", std::regex::icase),
       "default to_char(localtimestamp(0), 'YYYY-MM-DD HH24:MI:SS')"},
      {std::regex(R"(\bDATETIME\b)", std::regex::icase), "TEXT"},
  };
  std::string out(sqlite_ddl);
  for (const auto& [pattern, replacement] : kMaps) out = std::regex_replace(out, pattern, replacement);
  return out;
}

enum class StepKind { kAdd, kRetype };

struct UpgradeStep {
  const char* table;
  const char* column;
  StepKind kind;
  const char* alter;   // SQLite form of the step's statement
  const char* update;  // fills existing rows (add) or maps a former true (retype)
  const char* message;
};

// The upgrade table. SQLite has no ALTER COLUMN: its columns take any integer,
// so a retype step only needs its update (a former boolean true, -1, becomes
// 1), run only when some row still holds -1. No step writes unless it has
// something to change, so an up-to-date file is only read.
const UpgradeStep kSteps[] = {
    {"list", "listlink", StepKind::kAdd, "alter table list add column listlink TEXT default ''",
     "update list set listlink=''",
     "文章表[list]更新失败,请手动加入备注字段[listlink]或使用最新数据库!"},
    {"rule_key", "key_content", StepKind::kAdd,
     "alter table rule_key add column key_content TEXT default ''",
     "update rule_key set key_content=''",
     "文章表[rule_key]更新失败,请手动加入备注字段[key_content]或使用最新数据库!"},
    {"rule_key", "Synword", StepKind::kAdd,
     "alter table rule_key add column Synword TEXT default ''", "update rule_key set Synword=''",
     "文章表[rule_key]更新失败,请手动加入备注字段[Synword]或使用最新数据库!"},
    {"rule_c", "Compresspage", StepKind::kAdd,
     "alter table rule_c add column Compresspage BOOLEAN default 0",
     "update rule_c set Compresspage=0",
     "文章表[rule_c]更新失败,请手动加入布尔字段[Compresspage]或使用最新数据库!"},
    {"rule_c", "charset", StepKind::kAdd, "alter table rule_c add column charset INTEGER default 0",
     "update rule_c set charset=0",
     "文章表[rule_c]更新失败,请手动加入整数字段[charset]或使用最新数据库!"},
    {"base", "transrule", StepKind::kAdd, "alter table base add column transrule TEXT default ''",
     "update base set transrule=''",
     "基本信息表[base]更新失败,请手动加入备注字段[transrule]或使用最新数据库!"},
    {"base", "transrule2", StepKind::kAdd, "alter table base add column transrule2 TEXT default ''",
     "update base set transrule2=''",
     "基本信息表[base]更新失败,请手动加入备注字段[transrule2]或使用最新数据库!"},
    {"rule_post", "ftpisproxy", StepKind::kAdd,
     "alter table rule_post add column ftpisproxy INTEGER default 0",
     "update rule_post set ftpisproxy=0",
     "发布规则表[rule_post]更新失败,请手动加入整数字段[ftpisproxy]或使用最新数据库!"},
    {"rule_post", "ftpproxyport", StepKind::kAdd,
     "alter table rule_post add column ftpproxyport INTEGER default 80",
     "update rule_post set ftpproxyport=80",
     "发布规则表[rule_post]更新失败,请手动加入整数字段[ftpproxyport]或使用最新数据库!"},
    {"rule_post", "ftpproxyURL", StepKind::kAdd,
     "alter table rule_post add column ftpproxyURL VARCHAR(200) default ''",
     "update rule_post set ftpproxyURL=''",
     "发布规则表[rule_post]更新失败,请手动加入文本字段[ftpproxyURL]或使用最新数据库!"},
    {"rule_post", "ftpproxyuser", StepKind::kAdd,
     "alter table rule_post add column ftpproxyuser VARCHAR(200) default ''",
     "update rule_post set ftpproxyuser=''",
     "发布规则表[rule_post]更新失败,请手动加入文本字段[ftpproxyuser]或使用最新数据库!"},
    {"rule_post", "ftpproxypwd", StepKind::kAdd,
     "alter table rule_post add column ftpproxypwd VARCHAR(200) default ''",
     "update rule_post set ftpproxypwd=''",
     "发布规则表[rule_post]更新失败,请手动加入文本字段[ftpproxypwd]或使用最新数据库!"},
    {"rule_post", "iscut", StepKind::kAdd,
     "alter table rule_post add column iscut BOOLEAN default 0", "update rule_post set iscut=0",
     "发布规则表[rule_post]更新失败,请手动加入布尔字段[iscut]或使用最新数据库!"},
    {"rule_post", "ymupdir", StepKind::kRetype, nullptr,
     "update rule_post set ymupdir=1 where ymupdir=-1",
     "系统表[rule_post]更新失败,请手动更改字段[ymupdir]类型为整数或使用最新数据库!"},
    {"plan", "ymdir", StepKind::kRetype, nullptr, "update plan set ymdir=1 where ymdir=-1",
     "系统表[plan]更新失败,请手动更改字段[ymdir]类型为整数或使用最新数据库!"},
    {"base", "trymax", StepKind::kAdd, "alter table base add column trymax INTEGER default 1",
     "update base set trymax=1",
     "系统表[base]更新失败,请手动加入整数字段[trymax]或使用最新数据库!"},
    {"rule_c", "accessdelay", StepKind::kAdd,
     "alter table rule_c add column accessdelay INTEGER default 0",
     "update rule_c set accessdelay=0",
     "采集规则表[rule_c]更新失败,请手动加入整数字段[accessdelay]或使用最新数据库!"},
    {"rule_post", "ftpdelay", StepKind::kAdd,
     "alter table rule_post add column ftpdelay INTEGER default 0",
     "update rule_post set ftpdelay=0",
     "发布规则表[rule_post]更新失败,请手动加整数字段[ftpdelay]或使用最新数据库!"},
    {"rule_c", "isurlencode", StepKind::kAdd,
     "alter table rule_c add column isurlencode BOOLEAN default 1",
     "update rule_c set isurlencode=1",
     "采集规则表[rule_c]更新失败,请手动加入布尔字段[isurlencode]或使用最新数据库!"},
    {"rule_post", "transmod", StepKind::kAdd,
     "alter table rule_post add column transmod INTEGER default 0",
     "update rule_post set transmod=0",
     "发布规则表[rule_post]更新失败,请手动加入整数字段[transmod]或使用最新数据库!"},
    {"base", "transruleyd", StepKind::kAdd,
     "alter table base add column transruleyd TEXT default ''", "update base set transruleyd=''",
     "基本信息表[base]更新失败,请手动加入备注字段[transruleyd]或使用最新数据库!"},
    // The translation services' addresses, the self-hosted service's key and
    // piece size: settings of this program that older files lack.
    {"base", "transurl", StepKind::kAdd, "alter table base add column transurl TEXT default ''",
     "update base set transurl=''",
     "基本信息表[base]更新失败,请手动加入备注字段[transurl]或使用最新数据库!"},
    {"base", "transurlyd", StepKind::kAdd, "alter table base add column transurlyd TEXT default ''",
     "update base set transurlyd=''",
     "基本信息表[base]更新失败,请手动加入备注字段[transurlyd]或使用最新数据库!"},
    {"base", "libreurl", StepKind::kAdd, "alter table base add column libreurl TEXT default ''",
     "update base set libreurl=''",
     "基本信息表[base]更新失败,请手动加入备注字段[libreurl]或使用最新数据库!"},
    {"base", "librekey", StepKind::kAdd,
     "alter table base add column librekey VARCHAR(200) default ''", "update base set librekey=''",
     "基本信息表[base]更新失败,请手动加入文本字段[librekey]或使用最新数据库!"},
    {"base", "librepiece", StepKind::kAdd,
     "alter table base add column librepiece INTEGER default 5000", "update base set librepiece=5000",
     "基本信息表[base]更新失败,请手动加入整数字段[librepiece]或使用最新数据库!"},
    // Bounds on one transfer besides the readtimeout silence (0: the default).
    {"base", "transfertimeout", StepKind::kAdd,
     "alter table base add column transfertimeout INTEGER default 0", "update base set transfertimeout=0",
     "基本信息表[base]更新失败,请手动加入整数字段[transfertimeout]或使用最新数据库!"},
    {"base", "downloadtimeout", StepKind::kAdd,
     "alter table base add column downloadtimeout INTEGER default 0", "update base set downloadtimeout=0",
     "基本信息表[base]更新失败,请手动加入整数字段[downloadtimeout]或使用最新数据库!"},
    {"base", "minspeed", StepKind::kAdd, "alter table base add column minspeed INTEGER default 0",
     "update base set minspeed=0", "基本信息表[base]更新失败,请手动加入整数字段[minspeed]或使用最新数据库!"},
    {"base", "minspeedafter", StepKind::kAdd,
     "alter table base add column minspeedafter INTEGER default 0", "update base set minspeedafter=0",
     "基本信息表[base]更新失败,请手动加入整数字段[minspeedafter]或使用最新数据库!"},
    // Who holds an article while a run works on it, the stage it is in, and
    // how often its run died with it in hand (the crash guard); the files of
    // a posted article whose upload is still to finish.
    {"list", "claimedby", StepKind::kAdd, "alter table list add column claimedby TEXT default ''",
     "update list set claimedby=''", "文章表[list]更新失败,请手动加入文本字段[claimedby]或使用最新数据库!"},
    {"list", "claimstage", StepKind::kAdd, "alter table list add column claimstage INTEGER default 0",
     "update list set claimstage=0", "文章表[list]更新失败,请手动加入整数字段[claimstage]或使用最新数据库!"},
    {"list", "claimdeaths", StepKind::kAdd, "alter table list add column claimdeaths INTEGER default 0",
     "update list set claimdeaths=0", "文章表[list]更新失败,请手动加入整数字段[claimdeaths]或使用最新数据库!"},
    {"list", "uploadpending", StepKind::kAdd, "alter table list add column uploadpending TEXT default ''",
     "update list set uploadpending=''",
     "文章表[list]更新失败,请手动加入备注字段[uploadpending]或使用最新数据库!"},
    // The most one downloaded file may hold, in MB.
    {"base", "downloadmax", StepKind::kAdd, "alter table base add column downloadmax INTEGER default 256",
     "update base set downloadmax=256",
     "基本信息表[base]更新失败,请手动加入整数字段[downloadmax]或使用最新数据库!"},
    // When the posted mark was written (posttime is the queue time and names
    // the download folders); rows posted before stay without one.
    {"list", "postedtime", StepKind::kAdd, "alter table list add column postedtime DATETIME", nullptr,
     "文章表[list]更新失败,请手动加入日期字段[postedtime]或使用最新数据库!"},
    // How many run threads take articles, and how many fetches one host gets
    // at once across them.
    {"base", "workers", StepKind::kAdd, "alter table base add column workers INTEGER default 1",
     "update base set workers=1", "基本信息表[base]更新失败,请手动加入整数字段[workers]或使用最新数据库!"},
    {"base", "hostlimit", StepKind::kAdd, "alter table base add column hostlimit INTEGER default 2",
     "update base set hostlimit=2",
     "基本信息表[base]更新失败,请手动加入整数字段[hostlimit]或使用最新数据库!"},
    // Until when the worker that claimed an article holds it (seconds since
    // the epoch); an expired lease may be claimed again.
    {"list", "leaseuntil", StepKind::kAdd, "alter table list add column leaseuntil BIGINT default 0",
     "update list set leaseuntil=0", "文章表[list]更新失败,请手动加入整数字段[leaseuntil]或使用最新数据库!"},
    // Who wrote an article's in-doubt mark before its post: a worker that
    // lost the mark's answer with the connection gives the article back to
    // the queue only while the mark is still its own. (The default fills
    // the rows there are: no update rewrites a large queue.)
    {"list", "doubtby", StepKind::kAdd, "alter table list add column doubtby TEXT default ''", nullptr,
     "文章表[list]更新失败,请手动加入文本字段[doubtby]或使用最新数据库!"},
    // The publish rule's kind (0 the form interface, 1 WordPress) and what a
    // WordPress rule holds.
    {"rule_post", "postkind", StepKind::kAdd, "alter table rule_post add column postkind INTEGER default 0",
     "update rule_post set postkind=0",
     "发布规则表[rule_post]更新失败,请手动加入整数字段[postkind]或使用最新数据库!"},
    {"rule_post", "wpurl", StepKind::kAdd, "alter table rule_post add column wpurl VARCHAR(255) default ''",
     "update rule_post set wpurl=''",
     "发布规则表[rule_post]更新失败,请手动加入文本字段[wpurl]或使用最新数据库!"},
    {"rule_post", "wpuser", StepKind::kAdd, "alter table rule_post add column wpuser VARCHAR(100) default ''",
     "update rule_post set wpuser=''",
     "发布规则表[rule_post]更新失败,请手动加入文本字段[wpuser]或使用最新数据库!"},
    {"rule_post", "wppsw", StepKind::kAdd, "alter table rule_post add column wppsw VARCHAR(200) default ''",
     "update rule_post set wppsw=''",
     "发布规则表[rule_post]更新失败,请手动加入文本字段[wppsw]或使用最新数据库!"},
    {"rule_post", "wpstatus", StepKind::kAdd, "alter table rule_post add column wpstatus VARCHAR(20) default 'publish'",
     "update rule_post set wpstatus='publish'",
     "发布规则表[rule_post]更新失败,请手动加入文本字段[wpstatus]或使用最新数据库!"},
    {"rule_post", "wptimeitem", StepKind::kAdd, "alter table rule_post add column wptimeitem VARCHAR(100) default ''",
     "update rule_post set wptimeitem=''",
     "发布规则表[rule_post]更新失败,请手动加入文本字段[wptimeitem]或使用最新数据库!"},
    {"rule_post", "wpcategories", StepKind::kAdd, "alter table rule_post add column wpcategories TEXT default ''",
     "update rule_post set wpcategories=''",
     "发布规则表[rule_post]更新失败,请手动加入备注字段[wpcategories]或使用最新数据库!"},
    {"rule_post", "wpcatitem", StepKind::kAdd, "alter table rule_post add column wpcatitem VARCHAR(100) default ''",
     "update rule_post set wpcatitem=''",
     "发布规则表[rule_post]更新失败,请手动加入文本字段[wpcatitem]或使用最新数据库!"},
    {"rule_post", "wptags", StepKind::kAdd, "alter table rule_post add column wptags TEXT default ''",
     "update rule_post set wptags=''",
     "发布规则表[rule_post]更新失败,请手动加入备注字段[wptags]或使用最新数据库!"},
    {"rule_post", "wptagitem", StepKind::kAdd, "alter table rule_post add column wptagitem VARCHAR(100) default ''",
     "update rule_post set wptagitem=''",
     "发布规则表[rule_post]更新失败,请手动加入文本字段[wptagitem]或使用最新数据库!"},
    {"rule_post", "wpauthor", StepKind::kAdd, "alter table rule_post add column wpauthor VARCHAR(100) default ''",
     "update rule_post set wpauthor=''",
     "发布规则表[rule_post]更新失败,请手动加入文本字段[wpauthor]或使用最新数据库!"},
    {"rule_post", "wptitleitem", StepKind::kAdd, "alter table rule_post add column wptitleitem VARCHAR(100) default '标题'",
     "update rule_post set wptitleitem='标题'",
     "发布规则表[rule_post]更新失败,请手动加入文本字段[wptitleitem]或使用最新数据库!"},
    {"rule_post", "wpcontentitem", StepKind::kAdd, "alter table rule_post add column wpcontentitem VARCHAR(100) default '正文'",
     "update rule_post set wpcontentitem='正文'",
     "发布规则表[rule_post]更新失败,请手动加入文本字段[wpcontentitem]或使用最新数据库!"},
    {"rule_post", "wpexcerptitem", StepKind::kAdd, "alter table rule_post add column wpexcerptitem VARCHAR(100) default ''",
     "update rule_post set wpexcerptitem=''",
     "发布规则表[rule_post]更新失败,请手动加入文本字段[wpexcerptitem]或使用最新数据库!"},
    {"rule_post", "wpslug", StepKind::kAdd, "alter table rule_post add column wpslug BOOLEAN default 0",
     "update rule_post set wpslug=0",
     "发布规则表[rule_post]更新失败,请手动加入布尔字段[wpslug]或使用最新数据库!"},
    // Pages the page renderer shows before it is started afresh.
    {"base", "renderrecycle", StepKind::kAdd, "alter table base add column renderrecycle INTEGER default 200",
     "update base set renderrecycle=200",
     "基本信息表[base]更新失败,请手动加入整数字段[renderrecycle]或使用最新数据库!"},
    // Page renderers that run at once.
    {"base", "renderpool", StepKind::kAdd, "alter table base add column renderpool INTEGER default 2",
     "update base set renderpool=2",
     "基本信息表[base]更新失败,请手动加入整数字段[renderpool]或使用最新数据库!"},
    // Pages built by script: which pages of a rule are rendered, what to
    // wait for, for how long, and whether pictures load.
    {"rule_c", "renderlist", StepKind::kAdd, "alter table rule_c add column renderlist BOOLEAN default 0",
     "update rule_c set renderlist=0",
     "采集规则表[rule_c]更新失败,请手动加入布尔字段[renderlist]或使用最新数据库!"},
    {"rule_c", "renderpage", StepKind::kAdd, "alter table rule_c add column renderpage BOOLEAN default 0",
     "update rule_c set renderpage=0",
     "采集规则表[rule_c]更新失败,请手动加入布尔字段[renderpage]或使用最新数据库!"},
    {"rule_c", "renderwait", StepKind::kAdd, "alter table rule_c add column renderwait TEXT default ''",
     "update rule_c set renderwait=''",
     "采集规则表[rule_c]更新失败,请手动加入备注字段[renderwait]或使用最新数据库!"},
    {"rule_c", "rendersettle", StepKind::kAdd, "alter table rule_c add column rendersettle INTEGER default 500",
     "update rule_c set rendersettle=500",
     "采集规则表[rule_c]更新失败,请手动加入整数字段[rendersettle]或使用最新数据库!"},
    {"rule_c", "rendertime", StepKind::kAdd, "alter table rule_c add column rendertime INTEGER default 20",
     "update rule_c set rendertime=20",
     "采集规则表[rule_c]更新失败,请手动加入整数字段[rendertime]或使用最新数据库!"},
    {"rule_c", "renderpics", StepKind::kAdd, "alter table rule_c add column renderpics BOOLEAN default 0",
     "update rule_c set renderpics=0",
     "采集规则表[rule_c]更新失败,请手动加入布尔字段[renderpics]或使用最新数据库!"},
};

// Per-plan run state the workers share: the claim of the plan's list step,
// when its list was last read and its last article started, and its rest
// after a site asked for less traffic.
constexpr const char* kCreatePlanRun =
    "create table if not exists planrun (planid INTEGER primary key, listby TEXT default '', "
    "listlease BIGINT default 0, listlast BIGINT default 0, articleby TEXT default '', "
    "articlelease BIGINT default 0, laststart BIGINT default 0, restuntil BIGINT default 0, "
    "backoff INTEGER default 0)";

// Hosts that asked for less traffic (429/503) and until when, seen by every
// machine on one server: a host rests for all of them, whichever asked.
constexpr const char* kCreateHostRest =
    "create table if not exists hostrest (host TEXT primary key, restuntil BIGINT default 0)";

// A write that failed because of the file or another program (a lock, a
// read-only file, a full disk) is said as such, naming the file; any other
// failure gives the step's own message.
std::string WriteFailureMessage(Database& db, const std::string& step_message) {
  const int code = db.error_code();
  if (IsLockError(code)) return "数据库正被其他程序使用：" + db.path();
  std::string cause = FailureCause(code);
  if (cause.empty() || cause == "数据库文件已损坏") return step_message;
  return cause + "，无法更新数据库：" + db.path();
}

bool HasColumn(const std::vector<std::string>& columns, std::string_view name) {
  return std::any_of(columns.begin(), columns.end(),
                     [&](const std::string& c) { return EqualsNoCase(c, name); });
}

// Older files may carry unique constraints named title and link on list.
// SQLite cannot drop a table constraint, so such a table is rebuilt with the
// current definition and its rows copied; a unique index of that name is
// simply dropped. Failures are ignored, as a current file has neither.
void DropListUniqueConstraints(Database& db, UpgradeResult& result) {
  bool rebuild = false;
  std::vector<std::string> droppable;
  {
    Statement indexes = db.Prepare("pragma index_list(list)");
    while (indexes.Step()) {
      if (indexes.Int("unique") == 0) continue;
      std::string name = indexes.Text("name");
      std::string origin = indexes.Text("origin");
      Statement info = db.Prepare("pragma index_info(\"" + name + "\")");
      std::vector<std::string> cols;
      while (info.Step()) cols.push_back(info.Text("name"));
      if (cols.size() != 1 || !(EqualsNoCase(cols[0], "title") || EqualsNoCase(cols[0], "link")))
        continue;
      if (origin == "c")
        droppable.push_back(name);
      else if (origin == "u")
        rebuild = true;
    }
  }  // statements are finished before the schema changes
  for (const auto& name : droppable) {
    std::string quoted = "\"" + name + "\"";
    if (db.Execute("drop index " + quoted)) result.changes.push_back("删除唯一索引[" + name + "]");
  }
  if (!rebuild) return;
  std::vector<std::string> columns = db.Columns("list");
  std::string column_list;
  for (const auto& c : columns) {
    if (!column_list.empty()) column_list += ',';
    column_list += "\"" + c + "\"";
  }
  // The rebuilt table keeps every column the old one had (types as declared).
  std::string defs;
  {
    Statement decl = db.Prepare("pragma table_info(list)");
    while (decl.Step()) {
      std::string name = decl.Text("name");
      std::string type = decl.Text("type");
      if (!defs.empty()) defs += ", ";
      defs += "\"" + name + "\" " + type;
      if (decl.Int("pk") == 1) {
        defs += " primary key autoincrement";
      } else if (!decl.IsNull("dflt_value")) {
        std::string dflt = decl.Text("dflt_value");
        defs += " default " + (dflt.starts_with("datetime(") ? "(" + dflt + ")" : dflt);
      }
    }
  }
  Transaction tx(db, true);
  if (!tx.active()) return;
  if (db.Execute("create table list_rebuild (" + defs + ")") &&
      db.Execute("insert into list_rebuild (" + column_list + ") select " + column_list +
                 " from list") &&
      db.Execute("drop table list") && db.Execute("alter table list_rebuild rename to list") &&
      tx.Commit()) {
    result.changes.push_back("删除表[list]的唯一约束[title]/[link]");
  }
}

}  // namespace

bool IsEmptyDatabase(Database& db) {
  return db.QueryInt(db.Sql("select count(*) from sqlite_master where type='table'",
                            "select count(*) from information_schema.tables where table_schema=current_schema() "
                            "and table_name<>'kestrin_schema'"))
             .value_or(0) == 0;
}

bool CreateSchema(Database& db) {
  Transaction tx(db, true);
  if (!tx.active()) return false;
  if (!db.Execute(db.is_server() ? ServerDdl(kCreateTables) : std::string(kCreateTables))) return false;
  for (const ListIndex& index : kListIndexes)
    if (!db.Execute(db.Sql(index.create, index.create_pg))) return false;
  if (!EnsureCounters(db)) return false;
  return tx.Commit();
}

int UpgradeStepCount() {
  return static_cast<int>(std::size(kSteps));
}

UpgradeResult SchemaUpgrade(Database& db) {
  UpgradeResult result;
  for (const UpgradeStep& step : kSteps) {
    // An unreadable table gives no columns: the step then tries its change,
    // which fails with the step's message.
    std::vector<std::string> columns = db.Columns(step.table);
    bool present = HasColumn(columns, step.column);
    if (step.kind == StepKind::kAdd) {
      if (present) continue;
      if (!db.Execute(db.is_server() ? ServerDdl(step.alter) : std::string(step.alter))) {
        result.ok = false;
        result.message = WriteFailureMessage(db, step.message);
        return result;
      }
      if (step.update) {
        // Filling existing rows may fail without harm: under a savepoint of
        // its own, so that on a server its failure leaves the enclosing
        // transaction usable.
        Transaction fill(db);
        if (fill.active() && db.Execute(step.update)) fill.Commit();
      }
      result.changes.push_back(std::string("加入字段[") + step.table + "." + step.column + "]");
    } else {
      if (!present) continue;
      // Reading first: a file without a former true is left as it is.
      bool needed = false;
      {
        Statement pending = db.Prepare(std::string("select 1 from \"") + step.table + "\" where \"" +
                                       step.column + "\"=-1 limit 1");
        // A table that cannot be read gets the step's write, which then
        // fails with the step's message.
        needed = pending.Step() || !pending.ok() || !pending.error().empty();
      }
      if (!needed) continue;
      Transaction tx(db, true);
      if (!tx.active()) {
        result.ok = false;
        result.message = WriteFailureMessage(db, step.message);
        return result;
      }
      db.Execute(step.update);
      int changed = db.Changes();
      if (!tx.Commit()) {
        result.ok = false;
        result.message = WriteFailureMessage(db, step.message);
        return result;
      }
      if (changed > 0)
        result.changes.push_back(std::string("字段[") + step.table + "." + step.column + "]的" +
                                 std::to_string(changed) + "行由-1改为1");
    }
  }
  // Constraints of the old Access files exist only in files converted from
  // them, never on a server.
  if (!db.is_server()) DropListUniqueConstraints(db, result);
  if (!db.TableExists("planrun")) {
    if (!db.Execute(kCreatePlanRun)) {
      result.ok = false;
      result.message = WriteFailureMessage(db, "方案运行表[planrun]创建失败,请使用最新数据库!");
      return result;
    }
    result.changes.push_back("加入表[planrun]");
  }
  if (!db.TableExists("hostrest")) {
    if (!db.Execute(kCreateHostRest)) {
      result.ok = false;
      result.message = WriteFailureMessage(db, "网站暂停表[hostrest]创建失败,请使用最新数据库!");
      return result;
    }
    result.changes.push_back("加入表[hostrest]");
  }
  // A server's link and title indexes of an earlier version are btrees,
  // which refuse long rows: replaced by the hash indexes below.
  if (db.is_server() && db.TableExists("list")) {
    for (const char* name : {"list_link", "list_title", "list_link_nocase", "list_title_nocase"}) {
      Statement old = db.Prepare("select 1 from pg_indexes where schemaname=current_schema() and indexname=:name "
                                 "and indexdef not like '%USING hash%'");
      old.Bind("name", name);
      if (old.Step() && db.Execute(std::string("drop index if exists ") + name))
        result.changes.push_back(std::string("删除索引[") + name + "]");
    }
  }
  // Files made before these indexes existed get them now; those that have
  // them are not written.
  if (db.TableExists("list")) {
    for (const ListIndex& index : kListIndexes) {
      Statement exists = db.Prepare(db.Sql("select 1 from sqlite_master where type='index' and name=:name",
                                           "select 1 from pg_indexes where schemaname=current_schema() "
                                           "and indexname=:name"));
      exists.Bind("name", index.name);
      if (exists.Step()) continue;
      // Under a savepoint: a failure that is passed over must not abort the
      // server transaction the upgrade may run in.
      Transaction create(db);
      if (!create.active() || !db.Execute(db.Sql(index.create, index.create_pg)) || !create.Commit()) {
        create.Rollback();
        // A table without the index's column keeps working without the
        // index, as before; a file that cannot be written ends the upgrade.
        std::string message = WriteFailureMessage(db, {});
        if (message.empty()) continue;
        result.ok = false;
        result.message = message;
        return result;
      }
      result.changes.push_back(std::string("加入索引[") + index.name + "]");
    }
    // The counters kept by triggers on the queue and the plans' run rows. A
    // queue without the columns they count keeps working without them, as
    // without an index; a file that cannot be written ends the upgrade.
    if (db.TableExists("planrun") && !EnsureCounters(db, &result.changes)) {
      std::string message = WriteFailureMessage(db, {});
      if (!message.empty()) {
        result.ok = false;
        result.message = message;
        return result;
      }
    }
  }
  return result;
}

}  // namespace kestrin::storage

namespace kestrin::storage {

// Raised by hand with every change of a step, an index, the counters or a
// server form (counting them would miss a changed one). Earlier programs
// stored the count of steps and indexes, always below 1000.
int SchemaVersion() { return 1004; }

UpgradeResult PrepareServerSchema(Database& db) {
  UpgradeResult result;
  auto fail = [&](const std::string& what) {
    result.ok = false;
    result.message = what + "：" + db.error();
    return result;
  };
  // One transaction under one advisory lock: programs starting together
  // wait for each other, and the later ones find the version row written.
  // An upgrade of a large database (an index over every article) and the
  // wait behind another program's may take longer than a statement's bound.
  db.SetStatementBound(0);
  struct RestoreBound {
    Database& db;
    ~RestoreBound() { db.SetStatementBound(30); }
  } restore{db};
  Transaction tx(db, true);
  if (!tx.active()) return fail("无法更新数据库结构");
  if (!db.Execute("select pg_advisory_xact_lock(" + std::to_string(kSchemaLockKey) + ")"))
    return fail("无法取得数据库结构锁");
  if (!db.Execute("create table if not exists kestrin_schema (version integer not null)"))
    return fail("无法建立版本表");
  const std::optional<int64_t> stored = db.QueryInt("select max(version) from kestrin_schema");
  const int64_t version = stored.value_or(0);
  if (version >= SchemaVersion()) {
    result.version = static_cast<int>(version);
    if (!tx.Commit()) return fail("无法更新数据库结构");
    return result;
  }
  if (IsEmptyDatabase(db)) {
    if (!CreateSchema(db)) return fail("无法建立数据表");
    result.created = true;
  } else {
    UpgradeResult upgrade = SchemaUpgrade(db);
    if (!upgrade.ok) return upgrade;
    result.changes = std::move(upgrade.changes);
  }
  if (!db.Execute("delete from kestrin_schema") ||
      !db.Execute("insert into kestrin_schema (version) values (" + std::to_string(SchemaVersion()) + ")"))
    return fail("无法写入数据库版本");
  if (!tx.Commit()) return fail("无法更新数据库结构");
  result.version = SchemaVersion();
  return result;
}

}  // namespace kestrin::storage
