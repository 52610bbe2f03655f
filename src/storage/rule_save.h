// Middle rule and publish rule rows as their editors read and write them:
// every column as stored (no processing of the loaders), written back in one
// update with bound parameters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrin::storage {

class Database;

// One row of rule_key.
struct KeyRow {
  int64_t id = 0;
  std::string name;
  std::string key_title, key_content, mg_title, mg_content;
  std::string Synword;
  bool imgmark = false;
  std::string imgmarkfilename;
  int imgwz = 0;  // 0: not stored (shown as 5)
  int imgalpha = 255;
  double logow = 1, logoh = 1;
};

// One row of rule_post.
struct PostRow {
  int64_t id = 0;
  std::string name;
  std::string URLpost, URLchk, URLreply, URLfile;
  bool isreply = false;
  int codepage = 0, ymupdir = 0;
  int64_t Len_t_s = 0, Len_t_l = 200, Len_c_s = 0, len_c_l = 5000;
  bool iscut = false, isubb = false, iscrlf = false;
  std::string ptitle, pcontent, puser, ppsw, psurl, pfiles;
  std::string paralist, para1, userlist;
  int transmod = 0, TransLang = 0;
  std::string TransParas;
  bool FTP = false;
  std::string FTPserver;
  int FTPport = 21;
  std::string FTPuser, FTPpsw;
  bool FTPpasv = false;
  std::string pathfile;
  int ftpdelay = 0, ftpisproxy = 0;
  std::string ftpproxyURL;
  int ftpproxyport = 80;
  std::string ftpproxyuser, ftpproxypwd;
  bool isloginpost = false;
  std::string postaddurl, postcookies, postokcode;
  int postkind = 0;
  std::string wpurl, wpuser, wppsw, wpstatus = "publish", wptimeitem;
  std::string wpcategories, wpcatitem, wptags, wptagitem, wpauthor;
  std::string wptitleitem = "标题", wpcontentitem = "正文", wpexcerptitem;
  bool wpslug = false;
};

// One row of rule_c, as the collection rule editor shows it. The number
// columns kept as text (autoliststart, autolistend, subpagestart,
// subpageend) stay text: the editor shows what the user typed.
struct CollectRow {
  int64_t id = 0;
  std::string name;
  // 基本设置
  bool Compresspage = false;
  int charset = 0, sort = 0;
  bool getall = false;
  int getnum = 0;
  bool getrandom = false;
  int accessdelay = 0;
  int len_t = 0, lentl = 0;
  std::string urlattr;
  bool isurlencode = true;
  // 列表设置
  std::string Urllist, Urlautolist;
  std::string autoliststart, autolistend;
  int autostep = 0;
  bool autolist = false;
  std::string RLlist, RLlisttitle, Urlfile;
  // 数据项, 采集页
  std::string userparaname, userpararule, userparaflag;
  std::string pagesname, pagesitem, pagesrule, pagesurl;
  // 正文分页
  int subpageflag = 0;
  bool subpagepost = false;
  std::string subpageRL2, subpageurl2;
  std::string subpagestart, subpageend;
  int subpagestep = 0;
  std::string subpagecode, subpageendcode;
  std::string RLpage, RLpageurl, URLpage;
  // 文件下载
  bool down = false;
  std::string filetype, filedownurl, filedownsign;
  // 数据整理
  std::string zhengliname, zhengliitem;
  // 登录设置
  std::string URLlogin, lgcookies;
  // 基本设置: pages built by script
  bool renderlist = false, renderpage = false;
  std::string renderwait;
  int rendersettle = 500, rendertime = 20;
  bool renderpics = false;
};

// False when there is no such row.
bool ReadCollectRow(Database& db, int64_t id, CollectRow& row);
bool ReadKeyRow(Database& db, int64_t id, KeyRow& row);
bool ReadPostRow(Database& db, int64_t id, PostRow& row);
// Every column but id and g_id; false on error (db.error() tells why).
bool WriteCollectRow(Database& db, const CollectRow& row);
bool WriteKeyRow(Database& db, const KeyRow& row);
bool WritePostRow(Database& db, const PostRow& row);

// A word or parameter list as its editors store it: every line trimmed of
// blanks and control characters, empty lines dropped, lines joined by CR LF.
std::string CleanLines(std::string_view text);

}  // namespace kestrin::storage
