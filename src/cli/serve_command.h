// `kestrin-cli serve`: the console in the browser and /metrics, and the
// console password and metrics token it is locked with.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace kestrin::run {
struct Session;
}
namespace kestrin::storage {
class Database;
}

namespace kestrin::cli {

// `serve [--listen ADDR:PORT] [--cert FILE --key FILE]` serves until
// SIGTERM/SIGINT/SIGHUP; `serve --set-password` asks for the console
// password on the terminal `terminal` and stores its hash;
// `serve --new-metrics-token` stores a new token for /metrics and prints it
// once.
int ServeCommand(run::Session& session, const std::vector<std::string>& args, int terminal, std::ostream& out,
                 std::ostream& err);

// The console beside `run --serve`: started on a thread of its own over a
// connection of its own, stopped when the object goes.
class ConsoleBeside {
 public:
  ~ConsoleBeside();
  // False with `error` (an address refused, a port in use).
  static std::unique_ptr<ConsoleBeside> Start(const std::string& database, const std::string& data_dir,
                                              const std::string& listen, std::function<void(const std::string&)> log,
                                              std::string* error);
  int port() const;

 private:
  ConsoleBeside() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrin::cli
