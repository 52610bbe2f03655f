/*
 * Loads and stores single rows of the three rule tables (rule_c, rule_key, rule_post) field by
 * field, for editors that show every column as stored. Each Read function selects one id, returns
 * false if no row comes back, and otherwise fills the caller's struct by column name. Each Write
 * function prepares one update that names every editable column, binds the struct's fields to the
 * matching named parameters, and executes it. An editor changes a row by reading it, changing
 * fields and writing the same struct back, because the update is keyed by the struct's id.
 * CleanLines normalises multi-line text before it is stored.
 */
#include "storage/rule_save.h"

#include "storage/database.h"
#include "storage/records.h"

namespace kestrin::storage {

// Columns are fetched by name from select *, so the table's column order does not matter. Nothing
// is assigned before Step succeeds, so when the row is missing the caller's struct keeps whatever
// it held.
bool ReadCollectRow(Database& db, int64_t id, CollectRow& row) {
  Statement st = db.Prepare("select * from rule_c where id = :id");
  st.Bind("id", id);
  if (!st.Step()) return false;
  // id keeps the 64-bit value; the other Int columns below are narrowed by static_cast to the int
  // fields that CollectRow declares.
  row.id = st.Int("id");
  row.name = st.Text("name");
  row.urlattr = st.Text("urlattr");
  row.Urllist = st.Text("Urllist");
  row.Urlautolist = st.Text("Urlautolist");
  row.autoliststart = st.Text("autoliststart");
  row.autolistend = st.Text("autolistend");
  row.RLlist = st.Text("RLlist");
  row.RLlisttitle = st.Text("RLlisttitle");
  row.Urlfile = st.Text("Urlfile");
  row.userparaname = st.Text("userparaname");
  row.userpararule = st.Text("userpararule");
  row.userparaflag = st.Text("userparaflag");
  row.pagesname = st.Text("pagesname");
  row.pagesitem = st.Text("pagesitem");
  row.pagesrule = st.Text("pagesrule");
  row.pagesurl = st.Text("pagesurl");
  row.subpageRL2 = st.Text("subpageRL2");
  row.subpageurl2 = st.Text("subpageurl2");
  row.subpagestart = st.Text("subpagestart");
  row.subpageend = st.Text("subpageend");
  row.subpagecode = st.Text("subpagecode");
  row.subpageendcode = st.Text("subpageendcode");
  row.RLpage = st.Text("RLpage");
  row.RLpageurl = st.Text("RLpageurl");
  row.URLpage = st.Text("URLpage");
  row.filetype = st.Text("filetype");
  row.filedownurl = st.Text("filedownurl");
  row.filedownsign = st.Text("filedownsign");
  row.zhengliname = st.Text("zhengliname");
  row.zhengliitem = st.Text("zhengliitem");
  row.URLlogin = st.Text("URLlogin");
  row.lgcookies = st.Text("lgcookies");
  // Flag columns go through Bool. The numeric options further down go through Int and are narrowed
  // to int.
  row.Compresspage = st.Bool("Compresspage");
  row.getall = st.Bool("getall");
  row.getrandom = st.Bool("getrandom");
  // Unlike the other flags, this one is read as an integer with 1 as the second argument, matching
  // the struct's default of true. Any nonzero value counts as set.
  row.isurlencode = st.Int("isurlencode", 1) != 0;
  row.autolist = st.Bool("autolist");
  row.subpagepost = st.Bool("subpagepost");
  row.down = st.Bool("down");
  row.charset = static_cast<int>(st.Int("charset"));
  row.sort = static_cast<int>(st.Int("sort"));
  row.getnum = static_cast<int>(st.Int("getnum"));
  row.accessdelay = static_cast<int>(st.Int("accessdelay"));
  row.len_t = static_cast<int>(st.Int("len_t"));
  row.lentl = static_cast<int>(st.Int("lentl"));
  row.autostep = static_cast<int>(st.Int("autostep"));
  row.subpageflag = static_cast<int>(st.Int("subpageflag"));
  row.subpagestep = static_cast<int>(st.Int("subpagestep"));
  row.renderlist = st.Bool("renderlist");
  row.renderpage = st.Bool("renderpage");
  // renderwait is the only render setting kept as text.
  row.renderwait = st.Text("renderwait");
  // The second arguments 500 and 20 equal the CollectRow defaults and the quiet defaults that
  // rule_text.cpp uses for these two columns.
  row.rendersettle = static_cast<int>(st.Int("rendersettle", 500));
  row.rendertime = static_cast<int>(st.Int("rendertime", 20));
  row.renderpics = st.Bool("renderpics");
  return true;
}

// Writes back every column that ReadCollectRow fills, except id, which only selects the row. g_id
// is not in the statement, so the rule keeps its group. If no row has r.id the update changes
// nothing, and the function returns whatever Exec reports.
bool WriteCollectRow(Database& db, const CollectRow& r) {
  Statement st = db.Prepare(
      "update rule_c set name = :name, urlattr = :urlattr, Urllist = :Urllist, Urlautolist = "
      ":Urlautolist, autoliststart = :autoliststart, autolistend = :autolistend, RLlist = "
      ":RLlist, RLlisttitle = :RLlisttitle, Urlfile = :Urlfile, userparaname = :userparaname, "
      "userpararule = :userpararule, userparaflag = :userparaflag, pagesname = :pagesname, "
      "pagesitem = :pagesitem, pagesrule = :pagesrule, pagesurl = :pagesurl, subpageRL2 = "
      ":subpageRL2, subpageurl2 = :subpageurl2, subpagestart = :subpagestart, subpageend = "
      ":subpageend, subpagecode = :subpagecode, subpageendcode = :subpageendcode, RLpage = "
      ":RLpage, RLpageurl = :RLpageurl, URLpage = :URLpage, filetype = :filetype, filedownurl = "
      ":filedownurl, filedownsign = :filedownsign, zhengliname = :zhengliname, zhengliitem = "
      ":zhengliitem, URLlogin = :URLlogin, lgcookies = :lgcookies, Compresspage = :Compresspage, "
      "getall = :getall, getrandom = :getrandom, isurlencode = :isurlencode, autolist = "
      ":autolist, subpagepost = :subpagepost, down = :down, charset = :charset, sort = :sort, "
      "getnum = :getnum, accessdelay = :accessdelay, len_t = :len_t, lentl = :lentl, autostep = "
      ":autostep, subpageflag = :subpageflag, subpagestep = :subpagestep, renderlist = :renderlist, "
      "renderpage = :renderpage, renderwait = :renderwait, rendersettle = :rendersettle, rendertime = "
      ":rendertime, renderpics = :renderpics where id = :id");
  // Each placeholder in the statement has exactly one Bind below with the same name. A column
  // added to the statement needs its Bind here too; the order of the Bind calls does not matter
  // because the parameters are named.
  st.Bind("name", r.name);
  st.Bind("urlattr", r.urlattr);
  st.Bind("Urllist", r.Urllist);
  st.Bind("Urlautolist", r.Urlautolist);
  st.Bind("autoliststart", r.autoliststart);
  st.Bind("autolistend", r.autolistend);
  st.Bind("RLlist", r.RLlist);
  st.Bind("RLlisttitle", r.RLlisttitle);
  st.Bind("Urlfile", r.Urlfile);
  st.Bind("userparaname", r.userparaname);
  st.Bind("userpararule", r.userpararule);
  st.Bind("userparaflag", r.userparaflag);
  st.Bind("pagesname", r.pagesname);
  st.Bind("pagesitem", r.pagesitem);
  st.Bind("pagesrule", r.pagesrule);
  st.Bind("pagesurl", r.pagesurl);
  st.Bind("subpageRL2", r.subpageRL2);
  st.Bind("subpageurl2", r.subpageurl2);
  st.Bind("subpagestart", r.subpagestart);
  st.Bind("subpageend", r.subpageend);
  st.Bind("subpagecode", r.subpagecode);
  st.Bind("subpageendcode", r.subpageendcode);
  st.Bind("RLpage", r.RLpage);
  st.Bind("RLpageurl", r.RLpageurl);
  st.Bind("URLpage", r.URLpage);
  st.Bind("filetype", r.filetype);
  st.Bind("filedownurl", r.filedownurl);
  st.Bind("filedownsign", r.filedownsign);
  st.Bind("zhengliname", r.zhengliname);
  st.Bind("zhengliitem", r.zhengliitem);
  st.Bind("URLlogin", r.URLlogin);
  st.Bind("lgcookies", r.lgcookies);
  st.Bind("Compresspage", r.Compresspage);
  st.Bind("getall", r.getall);
  st.Bind("getrandom", r.getrandom);
  // Bound as the bool it was read into, even though ReadCollectRow read it through Int.
  st.Bind("isurlencode", r.isurlencode);
  st.Bind("autolist", r.autolist);
  st.Bind("subpagepost", r.subpagepost);
  st.Bind("down", r.down);
  st.Bind("charset", r.charset);
  st.Bind("sort", r.sort);
  st.Bind("getnum", r.getnum);
  st.Bind("accessdelay", r.accessdelay);
  st.Bind("len_t", r.len_t);
  st.Bind("lentl", r.lentl);
  st.Bind("autostep", r.autostep);
  st.Bind("subpageflag", r.subpageflag);
  st.Bind("subpagestep", r.subpagestep);
  st.Bind("renderlist", r.renderlist);
  st.Bind("renderpage", r.renderpage);
  st.Bind("renderwait", r.renderwait);
  st.Bind("rendersettle", r.rendersettle);
  st.Bind("rendertime", r.rendertime);
  st.Bind("renderpics", r.renderpics);
  // id is bound last and feeds only the where clause.
  st.Bind("id", r.id);
  return st.Exec();
}

// Follows the pattern of ReadCollectRow for rule_key. imgwz, imgalpha, logow and logoh are read
// with second arguments equal to the KeyRow defaults: 0, 255, 1 and 1.
bool ReadKeyRow(Database& db, int64_t id, KeyRow& row) {
  Statement st = db.Prepare("select * from rule_key where id = :id");
  st.Bind("id", id);
  if (!st.Step()) return false;
  row.id = st.Int("id");
  row.name = st.Text("name");
  row.key_title = st.Text("key_title");
  row.key_content = st.Text("key_content");
  row.mg_title = st.Text("mg_title");
  row.mg_content = st.Text("mg_content");
  row.Synword = st.Text("Synword");
  row.imgmark = st.Bool("imgmark");
  row.imgmarkfilename = st.Text("imgmarkfilename");
  // An imgwz of 0 is what WriteKeyRow stores as NULL; the header notes that the editor shows it as
  // 5.
  row.imgwz = static_cast<int>(st.Int("imgwz", 0));
  row.imgalpha = static_cast<int>(st.Int("imgalpha", 255));
  // logow and logoh are the only real-valued columns and are read into doubles.
  row.logow = st.Real("logow", 1);
  row.logoh = st.Real("logoh", 1);
  return true;
}

// Bind calls are chained here, several per line. Because every parameter is named, the result is
// the same as one call per line.
bool WriteKeyRow(Database& db, const KeyRow& row) {
  Statement st = db.Prepare(
      "update rule_key set name = :name, key_title = :key_title, key_content = :key_content, "
      "mg_title = :mg_title, mg_content = :mg_content, Synword = :Synword, imgmark = :imgmark, "
      "imgmarkfilename = :imgmarkfilename, imgwz = :imgwz, imgalpha = :imgalpha, logow = :logow, "
      "logoh = :logoh where id = :id");
  st.Bind("name", row.name).Bind("key_title", row.key_title).Bind("key_content", row.key_content);
  st.Bind("mg_title", row.mg_title).Bind("mg_content", row.mg_content).Bind("Synword", row.Synword);
  st.Bind("imgmark", row.imgmark).Bind("imgmarkfilename", row.imgmarkfilename);
  // Only positions 1 to 9 are stored. 0 (the KeyRow default, meaning not stored) and any other
  // out-of-range value become NULL. Example: imgwz 3 is bound as 3; imgwz 0 or 12 is bound as
  // NULL.
  if (row.imgwz >= 1 && row.imgwz <= 9)
    st.Bind("imgwz", row.imgwz);
  else
    st.BindNull("imgwz");
  st.Bind("imgalpha", row.imgalpha).Bind("logow", row.logow).Bind("logoh", row.logoh);
  st.Bind("id", row.id);
  return st.Exec();
}

// Follows the same pattern for rule_post, with a larger column set.
bool ReadPostRow(Database& db, int64_t id, PostRow& row) {
  Statement st = db.Prepare("select * from rule_post where id = :id");
  st.Bind("id", id);
  if (!st.Step()) return false;
  row.id = st.Int("id");
  row.name = st.Text("name");
  row.URLpost = st.Text("URLpost");
  row.URLchk = st.Text("URLchk");
  row.URLreply = st.Text("URLreply");
  row.URLfile = st.Text("URLfile");
  row.isreply = st.Bool("isreply");
  row.codepage = static_cast<int>(st.Int("codepage"));
  row.ymupdir = static_cast<int>(st.Int("ymupdir"));
  // The four length limits stay 64-bit, unlike the other numbers here. Their second arguments 0,
  // 200, 0 and 5000 equal the PostRow defaults.
  row.Len_t_s = st.Int("Len_t_s", 0);
  row.Len_t_l = st.Int("Len_t_l", 200);
  row.Len_c_s = st.Int("Len_c_s", 0);
  row.len_c_l = st.Int("len_c_l", 5000);
  row.iscut = st.Bool("iscut");
  row.isubb = st.Bool("isubb");
  row.iscrlf = st.Bool("iscrlf");
  row.ptitle = st.Text("ptitle");
  row.pcontent = st.Text("pcontent");
  row.puser = st.Text("puser");
  // The columns that IsSecretColumn in rule_text.cpp lists (FTPpsw, ftpproxypwd, userlist,
  // postcookies, wppsw) are read here in full, like any other text.
  row.ppsw = st.Text("ppsw");
  row.psurl = st.Text("psurl");
  row.pfiles = st.Text("pfiles");
  row.paralist = st.Text("paralist");
  row.para1 = st.Text("para1");
  row.userlist = st.Text("userlist");
  row.transmod = static_cast<int>(st.Int("transmod"));
  row.TransLang = static_cast<int>(st.Int("TransLang"));
  row.TransParas = st.Text("TransParas");
  row.FTP = st.Bool("FTP");
  row.FTPserver = st.Text("FTPserver");
  // The ports use 21 and 80 as second arguments, the same values PostRow defaults to.
  row.FTPport = static_cast<int>(st.Int("FTPport", 21));
  row.FTPuser = st.Text("FTPuser");
  row.FTPpsw = st.Text("FTPpsw");
  row.FTPpasv = st.Bool("FTPpasv");
  row.pathfile = st.Text("pathfile");
  row.ftpdelay = static_cast<int>(st.Int("ftpdelay"));
  row.ftpisproxy = static_cast<int>(st.Int("ftpisproxy"));
  row.ftpproxyURL = st.Text("ftpproxyURL");
  row.ftpproxyport = static_cast<int>(st.Int("ftpproxyport", 80));
  row.ftpproxyuser = st.Text("ftpproxyuser");
  row.ftpproxypwd = st.Text("ftpproxypwd");
  row.isloginpost = st.Bool("isloginpost");
  row.postaddurl = st.Text("postaddurl");
  row.postcookies = st.Text("postcookies");
  row.postokcode = st.Text("postokcode");
  row.postkind = static_cast<int>(st.Int("postkind"));
  row.wpurl = st.Text("wpurl");
  row.wpuser = st.Text("wpuser");
  row.wppsw = st.Text("wppsw");
  // These columns are read without a second argument, so whatever Text yields replaces the
  // non-empty defaults that PostRow gives wpstatus, wptitleitem and wpcontentitem.
  row.wpstatus = st.Text("wpstatus");
  row.wptimeitem = st.Text("wptimeitem");
  row.wpcategories = st.Text("wpcategories");
  row.wpcatitem = st.Text("wpcatitem");
  row.wptags = st.Text("wptags");
  row.wptagitem = st.Text("wptagitem");
  row.wpauthor = st.Text("wpauthor");
  row.wptitleitem = st.Text("wptitleitem");
  row.wpcontentitem = st.Text("wpcontentitem");
  row.wpexcerptitem = st.Text("wpexcerptitem");
  row.wpslug = st.Bool("wpslug");
  return true;
}

// Binds every column that ReadPostRow fills except id, which selects the row. id is bound midway
// through one line; this works because every parameter is named.
bool WritePostRow(Database& db, const PostRow& r) {
  Statement st = db.Prepare(
      "update rule_post set name = :name, URLpost = :URLpost, URLchk = :URLchk, isreply = :isreply, "
      "URLreply = :URLreply, codepage = :codepage, URLfile = :URLfile, ymupdir = :ymupdir, "
      "Len_t_s = :Len_t_s, Len_t_l = :Len_t_l, Len_c_s = :Len_c_s, len_c_l = :len_c_l, iscut = :iscut, "
      "isubb = :isubb, iscrlf = :iscrlf, ptitle = :ptitle, pcontent = :pcontent, puser = :puser, "
      "ppsw = :ppsw, psurl = :psurl, pfiles = :pfiles, paralist = :paralist, para1 = :para1, "
      "userlist = :userlist, transmod = :transmod, TransLang = :TransLang, TransParas = :TransParas, "
      "FTP = :FTP, FTPserver = :FTPserver, FTPport = :FTPport, FTPuser = :FTPuser, FTPpsw = :FTPpsw, "
      "FTPpasv = :FTPpasv, pathfile = :pathfile, ftpdelay = :ftpdelay, ftpisproxy = :ftpisproxy, "
      "ftpproxyURL = :ftpproxyURL, ftpproxyport = :ftpproxyport, ftpproxyuser = :ftpproxyuser, "
      "ftpproxypwd = :ftpproxypwd, isloginpost = :isloginpost, postaddurl = :postaddurl, "
      "postcookies = :postcookies, postokcode = :postokcode, postkind = :postkind, wpurl = :wpurl, "
      "wpuser = :wpuser, wppsw = :wppsw, wpstatus = :wpstatus, wptimeitem = :wptimeitem, "
      "wpcategories = :wpcategories, wpcatitem = :wpcatitem, wptags = :wptags, wptagitem = :wptagitem, "
      "wpauthor = :wpauthor, wptitleitem = :wptitleitem, wpcontentitem = :wpcontentitem, "
      "wpexcerptitem = :wpexcerptitem, wpslug = :wpslug where id = :id");
  st.Bind("name", r.name).Bind("URLpost", r.URLpost).Bind("URLchk", r.URLchk).Bind("isreply", r.isreply);
  st.Bind("URLreply", r.URLreply).Bind("codepage", r.codepage).Bind("URLfile", r.URLfile);
  st.Bind("ymupdir", r.ymupdir).Bind("Len_t_s", r.Len_t_s).Bind("Len_t_l", r.Len_t_l);
  st.Bind("Len_c_s", r.Len_c_s).Bind("len_c_l", r.len_c_l).Bind("iscut", r.iscut);
  st.Bind("isubb", r.isubb).Bind("iscrlf", r.iscrlf).Bind("ptitle", r.ptitle).Bind("pcontent", r.pcontent);
  st.Bind("puser", r.puser).Bind("ppsw", r.ppsw).Bind("psurl", r.psurl).Bind("pfiles", r.pfiles);
  st.Bind("paralist", r.paralist).Bind("para1", r.para1).Bind("userlist", r.userlist);
  st.Bind("transmod", r.transmod).Bind("TransLang", r.TransLang).Bind("TransParas", r.TransParas);
  st.Bind("FTP", r.FTP).Bind("FTPserver", r.FTPserver).Bind("FTPport", r.FTPport);
  st.Bind("FTPuser", r.FTPuser).Bind("FTPpsw", r.FTPpsw).Bind("FTPpasv", r.FTPpasv);
  st.Bind("pathfile", r.pathfile).Bind("ftpdelay", r.ftpdelay).Bind("ftpisproxy", r.ftpisproxy);
  st.Bind("ftpproxyURL", r.ftpproxyURL).Bind("ftpproxyport", r.ftpproxyport);
  st.Bind("ftpproxyuser", r.ftpproxyuser).Bind("ftpproxypwd", r.ftpproxypwd);
  st.Bind("isloginpost", r.isloginpost).Bind("postaddurl", r.postaddurl);
  st.Bind("postcookies", r.postcookies).Bind("postokcode", r.postokcode).Bind("id", r.id);
  st.Bind("postkind", r.postkind).Bind("wpurl", r.wpurl).Bind("wpuser", r.wpuser).Bind("wppsw", r.wppsw);
  st.Bind("wpstatus", r.wpstatus).Bind("wptimeitem", r.wptimeitem).Bind("wpcategories", r.wpcategories);
  st.Bind("wpcatitem", r.wpcatitem).Bind("wptags", r.wptags).Bind("wptagitem", r.wptagitem);
  st.Bind("wpauthor", r.wpauthor).Bind("wptitleitem", r.wptitleitem).Bind("wpcontentitem", r.wpcontentitem);
  st.Bind("wpexcerptitem", r.wpexcerptitem).Bind("wpslug", r.wpslug);
  return st.Exec();
}

// Splits the text into lines, trims each one, skips lines left empty and joins the rest with CR
// LF. The separator is added only before the second and later kept lines, so the result never
// begins or ends with CR LF. Example: " a \n\n b " gives "a\r\nb"; empty or all-blank text gives
// an empty string.
std::string CleanLines(std::string_view text) {
  std::string out;
  for (const std::string& line : SplitLines(text)) {
    std::string t = TrimText(line);
    if (t.empty()) continue;
    if (!out.empty()) out += "\r\n";
    out += t;
  }
  return out;
}

}  // namespace kestrin::storage
