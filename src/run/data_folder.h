// Where KS.db, the cookie jar, upload/ and the logs live.
#pragma once

#include <string>

namespace kestrin::run {

struct DataFolderInputs {
  std::string explicit_dir;   // --data-dir
  std::string kestrin_home;   // $KESTRIN_HOME
  std::string exe_dir;        // folder of the executable
  std::string xdg_data_home;  // $XDG_DATA_HOME
  std::string home;           // $HOME
};

// --data-dir, then KESTRIN_HOME, then the executable's folder when a KS.db is
// already there (portable use), then $XDG_DATA_HOME/kestrin, then
// ~/.local/share/kestrin.
std::string ResolveDataFolder(const DataFolderInputs& in);

// The inputs of this process (environment and /proc/self/exe).
DataFolderInputs CurrentDataFolderInputs(const std::string& explicit_dir);

// Creates the folder (and its parents) readable by the user only.
bool EnsurePrivateFolder(const std::string& path, std::string* error);

// Creates an empty file with mode 0600 if it does not exist.
bool EnsurePrivateFile(const std::string& path, std::string* error);

// False (with *error naming the file) when `folder`/`name` is a symbolic
// link whose target, followed to its end, lies outside the folder: writing
// through it would change or create a file elsewhere. A link that stays
// inside the folder, and a plain file or none, are accepted.
bool CheckDataFileLink(const std::string& folder, const std::string& name, std::string* error);

inline constexpr const char* kDatabaseFileName = "KS.db";
inline constexpr const char* kCookieJarFileName = "cookies.txt";

}  // namespace kestrin::run
