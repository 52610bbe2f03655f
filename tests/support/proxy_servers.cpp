/*
 * Builds the command lines for the two proxy programs and hands them to ServerProcess, which picks
 * the port and waits until it accepts. microsocks gets its port straight from its arguments
 * through {port}. tinyproxy reads its port only from a configuration file, so the fixed part is
 * written into dir first, and a shell step puts the Port line in front once ServerProcess passes
 * the port as $1.
 */
#include "support/proxy_servers.h"

#include <fstream>

namespace kestrin::test {

std::unique_ptr<ServerProcess> StartMicrosocks(const std::string& user, const std::string& password,
                                               const std::string& logFile) {
  std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", "{port}"};
  // The authentication options are added only when a user is given; the password is then passed
  // even if it is empty.
  if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
  return std::make_unique<ServerProcess>(argv, logFile);
}

std::unique_ptr<ServerProcess> StartTinyproxy(const std::string& dir, const std::string& user,
                                              const std::string& password) {
  // The port is only known inside ServerProcess, so the configuration is
  // written by a small shell step that fills it in before tinyproxy starts.
  std::string conf = dir + "/tinyproxy.conf";
  std::string body =
      "Listen 127.0.0.1\n"
      "Timeout 30\n"
      "MaxClients 20\n"
      "Allow 127.0.0.1\n"
      "LogLevel Info\n"
      "LogFile \"" + dir + "/tinyproxy.log\"\n";
  if (!user.empty()) body += "BasicAuth " + user + " " + password + "\n";
  {
    std::ofstream out(dir + "/tinyproxy.conf.in");
    out << body;
  }
  // exec replaces the shell with tinyproxy, so the pid ServerProcess holds is the proxy's own and
  // Kill reaches it.
  std::string script = "printf 'Port %s\\n' \"$1\" > '" + conf + "' && cat '" + dir +
                       "/tinyproxy.conf.in' >> '" + conf + "' && exec tinyproxy -d -c '" + conf + "'";
  // When tinyproxy is missing, a ServerProcess for the bare name fails at once with its "not
  // installed" error; the shell line would otherwise be found and started.
  if (FindProgram("tinyproxy").empty()) return std::make_unique<ServerProcess>(std::vector<std::string>{"tinyproxy"});
  // The extra "sh" becomes the script's $0 and "{port}" its $1. -d keeps tinyproxy in the
  // foreground, and its console output goes to tinyproxy.out.
  return std::make_unique<ServerProcess>(std::vector<std::string>{"/bin/sh", "-c", script, "sh", "{port}"},
                                         dir + "/tinyproxy.out");
}

}  // namespace kestrin::test
