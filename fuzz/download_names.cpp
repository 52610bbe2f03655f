// Random response headers, file names and ftp:// addresses: the name a
// server proposes never crashes or hangs the reader; a safe extension holds
// only [A-Za-z0-9_-]; a name NameStaysInFolder accepts is one plain name
// directly inside the folder; an ftp:// address comes apart into pieces
// that fit back together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "publish/download_names.h"

using namespace kestrin::publish;

namespace {

bool OnlySafeChars(std::string_view text) {
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

void CheckExtension(std::string_view text) {
  const std::string ext = SafeExtensionOf(text);
  if (!ext.empty() && (!OnlySafeChars(ext) || !SafeExtension(ext))) std::abort();
  if (!ext.empty() && !text.ends_with("." + ext)) std::abort();
  if (SafeExtension(text) != (!text.empty() && OnlySafeChars(text))) std::abort();
}

void CheckName(const std::string& folder, const std::string& name) {
  if (!NameStaysInFolder(folder, name)) return;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    std::abort();
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(folder).lexically_normal();
  const fs::path rel = (fs::path(folder) / name).lexically_normal().lexically_relative(dir);
  if (rel.empty() || std::distance(rel.begin(), rel.end()) != 1 || *rel.begin() == ".." || *rel.begin() == ".")
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  // Headers as a server sends them, and as a Content-Disposition line.
  const std::string proposed = ResponseFileExt(input);
  if (proposed.find_first_of("\r\n") != std::string::npos) std::abort();
  if (proposed.size() > input.size() + 16) std::abort();
  const std::string disposition = ResponseFileExt("Content-Disposition: attachment; filename=" + input);
  if (disposition.find_first_of("\r\n") != std::string::npos) std::abort();
  CheckExtension(proposed);
  CheckExtension(disposition);
  CheckExtension(input);
  const std::string type_ext = ContentTypeExtension(input);
  if (!type_ext.empty() && (type_ext[0] != '.' || !SafeExtension(std::string_view(type_ext).substr(1))))
    std::abort();

  // The proposed names against a few download folders.
  for (const char* folder : {"/srv/dl", "/srv/dl/", "dl", "/", "a/../b", "./x/./"}) {
    CheckName(folder, input);
    CheckName(folder, proposed);
    CheckName(folder, disposition);
  }
  // The input cut in two: a folder and a name.
  const std::size_t cut = size ? data[0] % (size + 1) : 0;
  CheckName(input.substr(0, cut), input.substr(cut));

  // ftp:// addresses.
  for (const std::string& address : {input, "ftp://" + input}) {
    const FtpUrl url = ParseFtpUrl(address);
    if (url.host.find(':') != std::string::npos) std::abort();
    std::string rebuilt;
    for (const std::string& folder : url.folders) {
      if (folder.find('/') != std::string::npos) std::abort();
      rebuilt += folder + "/";
    }
    if (!url.path.starts_with(rebuilt)) std::abort();
    if (url.path.substr(rebuilt.size()).find('/') != std::string::npos) std::abort();
    if (url.path.size() > address.size() || url.host.size() > address.size()) std::abort();
  }
  return 0;
}
