// In-memory records of a plan, its three rules and the article being
// processed, with their loaders and validators. Loaders and validators never
// throw: they set `loaded`/`errmsg` and return; the caller decides whether to
// show the message (editors) or log it and end the step (the run loop).
//
// Field names follow the columns they are loaded from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrin::storage {

class Database;

struct TRDataPlan {
  bool loaded = false;
  std::string errmsg;
  int id = 0;
  std::string name;  // trimmed
  int rulecj = 0, rulemg = 0, rulepost = 0;  // 0: not set
  int ymdir = 0;
  bool deldownfile = false;
  bool forcepost = false;
  bool selfchk = false;
  int chkmode = 0;
  std::string prename;  // trimmed
  std::string filepath;  // trimmed
  bool postsort = false;
  int plandelay = 30;  // null reads 30
  bool istime = false;
  std::string autotime;  // inside of the <@autotime@> block, trimmed
  // The plandelay column with null read as 0: what the run takes as its
  // article delay after loading this plan.
  int plandelay_column = 0;
};

struct TRDataCj {
  bool loaded = false;
  std::string errmsg;
  int id = 0;
  std::string name;
  std::string Urllist;
  std::string RLlist, RLlisttitle;
  std::string Urlfile;
  int subpageflag = 0;
  bool subpagepost = false;
  std::string subpageRL2;
  std::string subpageurl2;
  std::string RLpage, RLpageurl;
  std::string URLpage;
  std::string subpagestart, subpageend;
  int subpagestep = 0;
  std::string subpagecode, subpageendcode;
  int len_t = 0, lentl = 0;
  std::string urlattr;  // names joined by "|"
  bool autolist = false;
  std::string Urlautolist;
  std::string autoliststart, autolistend;
  int autostep = 0;
  bool down = false;
  std::string URLlogin;
  std::string lgcookies;
  std::string filetype, filedownurl;
  std::string filedownsign;  // signatures joined by "|"
  std::string userparaname, userpararule, userparaflag;
  int sort = 0;
  bool getall = false;
  int getnum = 0;  // never negative
  bool getrandom = false;
  std::string pagesname, pagesitem, pagesrule, pagesurl;
  std::string zhengliname, zhengliitem;
  bool Compresspage = false;
  int charset = 0;
  int accessdelay = 0;
  bool isurlencode = false;
  // Pages built by script go through the page renderer.
  bool renderlist = false;   // list pages
  bool renderpage = false;   // collection pages and content pages
  std::string renderwait;    // CSS selector to wait for (trimmed)
  int rendersettle = 500;    // ms of DOM quiet after the load, without a selector
  int rendertime = 20;       // seconds; the page as it stands is used then
  bool renderpics = false;   // load pictures while rendering
};

struct TRDataKey {
  bool loaded = false;
  std::string errmsg;
  int id = 0;
  std::string name;
  std::string key_title, key_content, mg_title, mg_content;
  std::string Synword;  // trimmed
  bool imgmark = false;
  std::string imgmarkfilename;
  int imgwz = 0;
  int imgalpha = 0;
  float logow = 0, logoh = 0;
};

struct TRDataPost {
  bool loaded = false;
  std::string errmsg;
  int id = 0;
  std::string name;
  std::string URLchk, URLpost, URLreply;  // addresses
  bool isreply = false;
  int Len_t_s = 0, Len_t_l = 200, Len_c_s = 0, len_c_l = 5000;
  bool iscut = false;
  std::string ptitle, pcontent, puser, ppsw;
  std::string pfiles, psurl;
  std::string replyno = "replyno";  // name of the reply ordinal parameter
  std::string para1, userlist, paralist;
  bool FTP = false;
  std::string FTPserver;
  int FTPport = 21;
  std::string FTPuser, FTPpsw;
  bool FTPpasv = false;
  int ftpisproxy = 0;
  std::string ftpproxyURL;
  int ftpproxyport = 80;
  std::string ftpproxyuser, ftpproxypwd;
  int ymupdir = 0, codepage = 0, TransLang = 0;
  std::string TransParas;  // ",a,b,": every name between two commas
  int transmod = 0;
  std::string pathfile, URLfile;
  bool isloginpost = false;
  std::string postcookies;
  std::string postokcode;
  std::string postaddurl;
  bool isubb = false, iscrlf = false;
  int ftpdelay = 0;
  // The kind of target: the form interface, or a WordPress site reached by
  // its REST API (the wp* fields).
  int postkind = 0;
  std::string wpurl, wpuser, wppsw;  // site address, user, application password
  std::string wpstatus = "publish";  // publish, draft, pending or future
  std::string wptimeitem;            // data item with the time of a future post
  std::string wpcategories, wptags;  // fixed names, one per line
  std::string wpcatitem, wptagitem;  // data items with further names
  std::string wpauthor;              // user id or login name; empty: the user posting
  std::string wptitleitem = "标题", wpcontentitem = "正文", wpexcerptitem;
  bool wpslug = false;  // slug derived from the source address
};

inline constexpr int kPostKindForm = 0;
inline constexpr int kPostKindWordPress = 1;

// One data item of the article being processed.
struct TRParaItem {
  std::string name;
  std::string postname;  // parameter that carries the item when posting
  std::string value;     // filled by the data item stage
  std::string rule;      // the item's block of userpararule
  bool ismulti = false;    // option 1: every match, joined by "#-0-#"
  bool hasfiles = false;   // option 2: the text names files to download
  bool isfileurl = false;  // option 3: the value is a download address
  bool issyn = false;      // option 5: synonym replacement
  std::string extname;     // option 6
  std::string tidyname;    // option 4: tidy group; " " when none
  int level = 0;           // collection page the item comes from; 0 none
};

// The article being processed, with its plan's three rules.
struct TRDataFile {
  bool loaded = false;
  int errflag = 0;
  std::string errmsg;
  int id = 0, planid = 0;
  std::string listlink;  // during a list step: the list page being read
  std::string title;
  std::string link, litpic;
  std::string posttime;  // "YYYY-MM-DD HH:MM:SS", local time
  std::vector<std::string> pagecode;  // [0] empty, [n] source of level n
  std::vector<std::string> pageurl;   // [0] list page, [n] address of level n
  std::vector<TRParaItem> paraitems;
  int contentlevel = -1;
  std::string DownFolder;
  std::string FileList;
  TRDataCj cj;
  TRDataKey key;
  TRDataPost post;

  // Empties the working lists (before the record is released).
  void ClearLists();
};

// Built-in data item names.
inline constexpr const char* kItemTitle = "标题";
inline constexpr const char* kItemBody = "正文";
inline constexpr const char* kItemThumbnail = "缩略图";

// Loaders: `id` is the row's id as decimal text.
void LoadPlan(Database& db, TRDataPlan& plan, std::string_view id);
void LoadCj(Database& db, TRDataCj& cj, std::string_view id);
void LoadKey(Database& db, TRDataKey& key, std::string_view id);
void LoadPost(Database& db, TRDataPost& post, std::string_view id);
// Reads the list row and the plan with its three rules into `file` (the plan
// into `plan`), then its data items and page lists.
void LoadArticle(Database& db, TRDataFile& file, TRDataPlan& plan, std::string_view id);

// Validators: 0 when usable, a positive number otherwise (errmsg set).
int CheckPlan(TRDataPlan& plan);
int CheckCj(TRDataCj& cj);
int CheckKey(TRDataKey& key);
int CheckPost(TRDataPost& post);

// Code 0 to 6 for collection page level k (1-based); codes 3 to 6 set errmsg.
int CheckPageLevel(TRDataCj& cj, int k);
// True when no level gives a code of 3 or more; checked from the last level.
bool CheckPageLevels(TRDataCj& cj);

// Numeric sort of texts (non-numbers count 0), written back as decimals.
void SortNumbers(std::vector<std::string>& list);

// Helpers shared with the editors and stages.
// Leading and trailing blanks and control characters removed.
std::string TrimText(std::string_view text);
// Lines split at CR LF (a lone LF or CR also ends a line).
std::vector<std::string> SplitLines(std::string_view text);
// The data item names of a collection rule in load order: every block of
// pagesitem, then "标题" and "缩略图" when missing.
std::vector<std::string> DataItemNames(const TRDataCj& cj);
// Fills one data item from the rules (options, rule, level, postname).
TRParaItem MakeParaItem(const std::string& name, const TRDataCj& cj, const TRDataPost& post,
                        int* contentlevel = nullptr);

}  // namespace kestrin::storage
