/*
 * Builds and reads the names under which this program holds work, and judges whether a holder's
 * process still runs. ProcessName fixes the host, process id, random instance id and process-id
 * namespace once per process. HolderName appends a worker number to it. SplitHolderName takes such
 * a name apart again from the right. HolderProcessGone uses those parts together with this
 * machine's own host, namespace and live processes.
 */
#include "storage/holder_name.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <random>

namespace kestrin::storage {
namespace {

std::string HostName() {
  char host[256] = {};
  // The zeroed buffer and the length one short of it keep the name terminated; a failed call
  // yields an empty host.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return host;
}

// The process-id namespace this process sees, by its inode ("pid:[N]");
// empty where /proc does not say. A process never changes its own.
const std::string& PidSpace() {
  static const std::string space = [] {
    char link[64] = {};
    const ssize_t n = ::readlink("/proc/self/ns/pid", link, sizeof link - 1);
    // readlink writes no terminator, so only the first n bytes are read.
    if (n <= 0) return std::string();
    const std::string_view text(link, static_cast<size_t>(n));
    const size_t open = text.find('['), close = text.rfind(']');
    // For "pid:[N]" the text between the brackets is kept; empty brackets, or no brackets, give an
    // empty space.
    if (open == std::string_view::npos || close == std::string_view::npos || close <= open + 1) return std::string();
    return std::string(text.substr(open + 1, close - open - 1));
  }();
  return space;
}

std::string NewInstanceId() {
  std::random_device source;
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", source(), source());
  return std::string(text, 8);
}

}  // namespace

const std::string& ProcessName() {
  // Built once, so every holder name of this start shares one instance id.
  static const std::string name = [] {
    std::string text = HostName() + "/" + std::to_string(getpid()) + "~" + NewInstanceId();
    if (!PidSpace().empty()) text += "@" + PidSpace();
    return text;
  }();
  return name;
}

std::string HolderName(int n, std::string_view process) {
  return std::string(process.empty() ? std::string_view(ProcessName()) : process) + "/" + std::to_string(n);
}

// Split from the right, so a host holding '/' stays whole: "h/12~ab@s/3" gives host "h", pid "12",
// instance "ab", space "s", worker "3".
HolderParts SplitHolderName(std::string_view holder) {
  HolderParts parts;
  const size_t last = holder.rfind('/');
  // Without two slashes, or with the only one at the start, the whole name is taken as the host.
  const size_t middle = last == std::string_view::npos || last == 0 ? std::string_view::npos
                                                                      : holder.rfind('/', last - 1);
  if (middle == std::string_view::npos) {
    parts.host = holder;
    return parts;
  }
  parts.host = holder.substr(0, middle);
  std::string_view process = holder.substr(middle + 1, last - middle - 1);
  if (const size_t at = process.find('@'); at != std::string_view::npos) {
    parts.space = process.substr(at + 1);
    process = process.substr(0, at);
  }
  if (const size_t tilde = process.find('~'); tilde != std::string_view::npos) {
    parts.instance = process.substr(tilde + 1);
    process = process.substr(0, tilde);
  }
  parts.pid = process;
  parts.worker = holder.substr(last + 1);
  return parts;
}

std::optional<bool> HolderProcessGone(std::string_view holder) {
  const HolderParts parts = SplitHolderName(holder);
  if (parts.pid.empty() || parts.host != HostName()) return std::nullopt;
  // Another container's pid numbers processes this one cannot see.
  if (!parts.space.empty() && parts.space != PidSpace()) return std::nullopt;
  int pid = 0;
  auto [end, ec] = std::from_chars(parts.pid.data(), parts.pid.data() + parts.pid.size(), pid);
  // A pid that is not wholly a positive number cannot be tested.
  if (ec != std::errc() || end != parts.pid.data() + parts.pid.size() || pid <= 0) return std::nullopt;
  // EPERM still means a process with that id exists, only one this process may not signal.
  if (::kill(pid, 0) == 0 || errno == EPERM) {
    // A process of that number lives; it is the holder only if it is this
    // program's own start (another start has another instance id).
    if (pid == getpid()) return holder.substr(0, ProcessName().size()) != ProcessName();
    return false;
  }
  // No process has that id any more.
  return true;
}

}  // namespace kestrin::storage
