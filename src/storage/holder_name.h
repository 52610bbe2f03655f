// The names a program holds work under: "host/pid~instance@space/n". The
// host and the process id tell a person where the work is and let this
// machine see that a holder's process is gone; the instance id, drawn anew
// at every start, keeps two programs apart that share both (two containers
// with one host name, each running the program as process 1); the space
// names the process-id namespace the pid belongs to, so that a container
// never reads another container's pid as one of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrin::storage {

// "host/pid~instance@space", the same for the whole life of the process.
const std::string& ProcessName();
// The holder name of worker `n` of this process (0: the window's own steps,
// 1: the single run thread or the first of several workers), or of
// `process` when given (a name of ProcessName()'s form).
std::string HolderName(int n, std::string_view process = {});

// The parts of a holder name; empty parts where it has none.
struct HolderParts {
  std::string host, pid, instance, space, worker;
};
HolderParts SplitHolderName(std::string_view holder);

// Whether the holder's process is known to be gone: it names this machine
// (host and process-id namespace) and a process id that no process has any
// more, or this very process under another start. nullopt when it cannot be
// told (another host or namespace, a name without a process id).
std::optional<bool> HolderProcessGone(std::string_view holder);

}  // namespace kestrin::storage
