// What a power cut leaves of KS.db: a VFS over SQLite's own keeps, for each
// file, its content as of its last sync, and a copy of those contents (the
// database and its write-ahead log, as a machine that lost power would find
// them on its disk) is opened while a drain runs. Whenever a post reaches the
// target, the copy must already show the article marked (in doubt, or
// posted), and whenever the next article is asked for, every article posted
// before shows as posted: a power cut at any of those moments can lose work
// that is then done again, never a mark that keeps a post from going out
// twice.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "e2e_sites.h"
#include "storage/errflag.h"
#include "support/temp_dir.h"

namespace kestrin::cli {
namespace {

// ---- a VFS that remembers what was synced

std::mutex synced_mutex;
// Each file's content at its last sync, by path; a file never synced since
// it was made is absent.
std::map<std::string, std::string> synced;
sqlite3_vfs* real_vfs = nullptr;

std::string ContentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct SyncedFile {
  sqlite3_file base;
  sqlite3_file* real;
  std::string* path;
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<SyncedFile*>(f)->real; }

int Close(sqlite3_file* f) {
  auto* file = reinterpret_cast<SyncedFile*>(f);
  const int rc = file->real->pMethods ? file->real->pMethods->xClose(file->real) : SQLITE_OK;
  delete file->path;
  return rc;
}
int Read(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) { return Real(f)->pMethods->xRead(Real(f), buf, n, at); }
int Write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
  return Real(f)->pMethods->xWrite(Real(f), buf, n, at);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) { return Real(f)->pMethods->xTruncate(Real(f), size); }
int Sync(sqlite3_file* f, int flags) {
  const int rc = Real(f)->pMethods->xSync(Real(f), flags);
  if (rc == SQLITE_OK) {
    auto* file = reinterpret_cast<SyncedFile*>(f);
    std::lock_guard lock(synced_mutex);
    synced[*file->path] = ContentOf(*file->path);
  }
  return rc;
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); }
int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); }
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
int ShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return Real(f)->pMethods->xShmMap(Real(f), page, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) { return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags); }
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int remove) { return Real(f)->pMethods->xShmUnmap(Real(f), remove); }
int Fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) { return Real(f)->pMethods->xFetch(Real(f), at, n, out); }
int Unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return Real(f)->pMethods->xUnfetch(Real(f), at, p); }

const sqlite3_io_methods kSyncedMethods = {3,        Close,     Read,         Write,       Truncate,   Sync,
                                           FileSize, Lock,      Unlock,       CheckReservedLock, FileControl,
                                           SectorSize, DeviceCharacteristics, ShmMap, ShmLock, ShmBarrier,
                                           ShmUnmap, Fetch,     Unfetch};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = reinterpret_cast<SyncedFile*>(f);
  file->base.pMethods = nullptr;
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->path = nullptr;
  const int rc = real_vfs->xOpen(real_vfs, name, file->real, flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  file->path = new std::string(name ? name : "");
  {
    // A file that was there before the drain was closed, and so synced.
    std::lock_guard lock(synced_mutex);
    if (!synced.count(*file->path) && std::filesystem::exists(*file->path))
      synced[*file->path] = ContentOf(*file->path);
  }
  file->base.pMethods = &kSyncedMethods;
  return SQLITE_OK;
}
int Delete(sqlite3_vfs*, const char* name, int sync_dir) {
  {
    std::lock_guard lock(synced_mutex);
    synced.erase(name);
  }
  return real_vfs->xDelete(real_vfs, name, sync_dir);
}
int Access(sqlite3_vfs*, const char* name, int flags, int* out) { return real_vfs->xAccess(real_vfs, name, flags, out); }
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return real_vfs->xFullPathname(real_vfs, name, n, out);
}
int Randomness(sqlite3_vfs*, int n, char* out) { return real_vfs->xRandomness(real_vfs, n, out); }
int Sleep(sqlite3_vfs*, int micros) { return real_vfs->xSleep(real_vfs, micros); }
int CurrentTime(sqlite3_vfs*, double* out) { return real_vfs->xCurrentTime(real_vfs, out); }
int GetLastError(sqlite3_vfs*, int n, char* out) { return real_vfs->xGetLastError(real_vfs, n, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return real_vfs->xCurrentTimeInt64(real_vfs, out); }

// Every connection opened while it lives goes through the VFS above.
class SyncedVfs {
 public:
  SyncedVfs() {
    real_vfs = sqlite3_vfs_find("unix");
    vfs_ = {};
    vfs_.iVersion = 2;
    vfs_.szOsFile = static_cast<int>(sizeof(SyncedFile)) + real_vfs->szOsFile;
    vfs_.mxPathname = real_vfs->mxPathname;
    vfs_.zName = "synced-image";
    vfs_.xOpen = Open;
    vfs_.xDelete = Delete;
    vfs_.xAccess = Access;
    vfs_.xFullPathname = FullPathname;
    vfs_.xRandomness = Randomness;
    vfs_.xSleep = Sleep;
    vfs_.xCurrentTime = CurrentTime;
    vfs_.xGetLastError = GetLastError;
    vfs_.xCurrentTimeInt64 = CurrentTimeInt64;
    ok_ = sqlite3_vfs_register(&vfs_, 1) == SQLITE_OK;
  }
  ~SyncedVfs() {
    if (ok_) sqlite3_vfs_unregister(&vfs_);
    std::lock_guard lock(synced_mutex);
    synced.clear();
  }
  bool ok() const { return ok_; }

 private:
  sqlite3_vfs vfs_;
  bool ok_ = false;
};

// The rows of `db` (KS.db and its log) as a power cut now would leave them,
// title to errflag, postflag and actionflag; nullopt (with a failure) when
// the copy cannot be read.
struct Left {
  int errflag = 0;
  bool posted = false;
  bool processed = false;
};
std::optional<std::map<std::string, Left>> AfterPowerCut(const std::string& db, const std::string& copy_dir) {
  std::filesystem::remove_all(copy_dir);
  std::filesystem::create_directories(copy_dir);
  {
    std::lock_guard lock(synced_mutex);
    for (const std::string suffix : {"", "-wal"}) {
      auto it = synced.find(db + suffix);
      if (it != synced.end()) std::ofstream(copy_dir + "/KS.db" + suffix, std::ios::binary) << it->second;
    }
  }
  sqlite3* handle = nullptr;
  // SQLite's own VFS: the copy is not watched.
  if (sqlite3_open_v2((copy_dir + "/KS.db").c_str(), &handle, SQLITE_OPEN_READWRITE, "unix") != SQLITE_OK) {
    ADD_FAILURE() << "the copy cannot be opened: " << sqlite3_errmsg(handle);
    sqlite3_close(handle);
    return std::nullopt;
  }
  std::map<std::string, Left> rows;
  sqlite3_stmt* st = nullptr;
  bool ok = sqlite3_prepare_v2(handle, "select title, errflag, postflag, actionflag from list", -1, &st, nullptr) ==
            SQLITE_OK;
  int rc = SQLITE_DONE;
  while (ok && (rc = sqlite3_step(st)) == SQLITE_ROW)
    rows[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
        Left{sqlite3_column_int(st, 1), sqlite3_column_int(st, 2) != 0, sqlite3_column_int(st, 3) != 0};
  if (!ok || rc != SQLITE_DONE) ADD_FAILURE() << "the copy cannot be read: " << sqlite3_errmsg(handle);
  sqlite3_finalize(st);
  sqlite3_close(handle);
  if (!ok || rc != SQLITE_DONE) return std::nullopt;
  return rows;
}

TEST(PowerCut, MarksThatKeepAPostFromGoingOutTwiceAreOnTheDiskBeforeTheNextRequest) {
  constexpr int kArticles = 5;
  test::TempDir dir;
  Sites sites(kArticles);
  MakeDataFolder(dir.path(), sites);
  SyncedVfs vfs;
  ASSERT_TRUE(vfs.ok());
  const std::string db = dir.File("KS.db");
  const std::string copy = dir.File("after-power-cut");

  std::mutex mutex;
  std::set<std::string> sent, checked_posts;
  std::vector<std::string> faults;
  // Every article posted before must show as posted (its files pending
  // count: postflag is set with them).
  auto check_posted = [&](const std::map<std::string, Left>& rows, const std::string& when) {
    for (const std::string& title : sent) {
      auto it = rows.find(title);
      if (it == rows.end() || !it->second.posted)
        faults.push_back(when + ": " + title + " was posted, a power cut leaves it " +
                         (it == rows.end() ? "without a row" : "errflag " + std::to_string(it->second.errflag)));
    }
  };
  sites.AnswerPosts([&](const std::string& title) {
    std::lock_guard lock(mutex);
    if (auto rows = AfterPowerCut(db, copy)) {
      auto it = rows->find(title);
      const bool marked = it != rows->end() && it->second.processed &&
                          (it->second.errflag == storage::kErrPostInDoubt || it->second.posted);
      if (!marked)
        faults.push_back("post of " + title + ": a power cut leaves it " +
                         (it == rows->end() ? "without a row" : "unmarked, errflag " + std::to_string(it->second.errflag)));
      check_posted(*rows, "post of " + title);
      checked_posts.insert(title);
    }
    sent.insert(title);
    return test::Reply::Html("1");
  });
  for (int n = 1; n <= kArticles; ++n) {
    sites.source.Route("/a/" + std::to_string(n) + ".htm", [&, n](const test::RecordedRequest&) {
      std::lock_guard lock(mutex);
      if (auto rows = AfterPowerCut(db, copy)) check_posted(*rows, "page of " + Title(n));
      return test::Reply::Html(ArticlePage(n));
    });
  }

  CliRun r = Drain(dir.path());
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  std::lock_guard lock(mutex);
  EXPECT_EQ(checked_posts.size(), static_cast<size_t>(kArticles)) << r.out;
  for (const std::string& fault : faults) ADD_FAILURE() << fault;
  ExpectSound(dir.path(), sites);
  for (const auto& row : Rows(dir.path())) EXPECT_EQ(Flags(row), "AP-0") << row.title;
}

}  // namespace
}  // namespace kestrin::cli
