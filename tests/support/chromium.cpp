/*
 * Runs a headless browser as a child process and speaks the DevTools protocol to it over two
 * pipes. Start forks the browser, opens a page target and attaches to it, keeping the session id
 * that Send adds to page commands. Send writes one message with a fresh id and reads until the
 * reply with that id arrives, keeping any further bytes in buffer_ for the next call. Eval,
 * Navigate, ClickAndWait and Screenshot are built on Send, and the destructor ends the browser and
 * removes its profile folder.
 */
#include "support/chromium.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "pattern/base64.h"
#include "support/process.h"

namespace kestrin::test {
namespace {

// The upper bound both for one reply in Send and for a new document in WaitForNewDocument.
constexpr auto kAnswerWait = std::chrono::seconds(30);

}  // namespace

std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Asks the browser to close, then checks every 20 ms for up to 50 tries, about one second, before
// killing it.
Chromium::~Chromium() {
  if (pid_ > 0) {
    Send("Browser.close", "{}", nullptr, false);
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0) {
      // The negative pid reaches the whole process group the child made with setpgid, so processes
      // the browser started are killed too.
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (to_browser_ >= 0) close(to_browser_);
  if (from_browser_ >= 0) close(from_browser_);
  if (!profile_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(profile_, ec);
  }
}

bool Chromium::Start(int width, int height, std::string* error) {
  const std::string program = FindProgram("chromium");
  if (program.empty()) {
    *error = "chromium not installed";
    return false;
  }
  char profile[] = "/tmp/kestrin-chromium-XXXXXX";
  if (!mkdtemp(profile)) {
    *error = "no profile folder";
    return false;
  }
  // Stored at once, so the destructor removes the folder even when a later step fails.
  profile_ = profile;
  // As root the browser runs as nobody (its sandbox stays on).
  const bool as_root = geteuid() == 0;
  if (as_root) {
    const passwd* nobody = getpwnam("nobody");
    if (!nobody || chown(profile, nobody->pw_uid, nobody->pw_gid) != 0) {
      *error = "cannot hand the profile to nobody";
      return false;
    }
  }
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) {
    *error = "no pipe";
    return false;
  }
  std::vector<std::string> args;
  if (as_root) args = {"/usr/sbin/runuser", "-u", "nobody", "--"};
  args.insert(args.end(),
              {program, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--disable-default-apps", "--disable-extensions", "--no-default-browser-check", "--mute-audio",
               "--hide-scrollbars", "--remote-debugging-pipe", "--user-data-dir=" + profile_,
               "--window-size=" + std::to_string(width) + "," + std::to_string(height),
               // Only loopback: anything else the page asks for fails.
               "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "about:blank"});
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    // The protocol's pipe: the browser reads fd 3 and writes fd 4.
    dup2(in[0], 3);
    dup2(out[1], 4);
    for (int fd : {in[0], in[1], out[0], out[1]})
      if (fd > 4) close(fd);
    // The standard streams go to /dev/null, so browser output does not mix into the test's output.
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    setenv("HOME", profile_.c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent drops the child's ends, so a read sees end of file once the browser exits.
  close(in[0]);
  close(out[1]);
  to_browser_ = in[1];
  from_browser_ = out[0];
  if (pid_ < 0) {
    *error = "fork failed";
    return false;
  }
  net::JsonValue result;
  // Sent at browser level, because no session exists yet.
  if (!Send("Target.createTarget", "{\"url\":\"about:blank\"}", &result, false)) {
    *error = "the browser did not answer";
    return false;
  }
  const std::string target = result.Text("targetId");
  // With flatten set, page commands share this pipe and are told apart by sessionId.
  if (!Send("Target.attachToTarget", "{\"targetId\":" + JsonQuote(target) + ",\"flatten\":true}", &result, false)) {
    *error = "cannot attach to the page";
    return false;
  }
  session_ = result.Text("sessionId");
  Send("Page.enable", "{}", nullptr);
  if (!Send("Emulation.setDeviceMetricsOverride",
            "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
                ",\"deviceScaleFactor\":1,\"mobile\":false}",
            nullptr)) {
    *error = "cannot size the page";
    return false;
  }
  return true;
}

// Each message ends with a NUL byte, which is how the pipe protocol frames it, and the write loop
// copes with partial writes. Replies are matched by id, so events and other replies read in the
// meantime are dropped. An error reply, a closed pipe or 30 s without the reply gives false.
bool Chromium::Send(const std::string& method, const std::string& params, net::JsonValue* result, bool in_page) {
  const int id = next_id_++;
  std::string message = "{\"id\":" + std::to_string(id) + ",\"method\":" + JsonQuote(method) + ",\"params\":" + params;
  if (in_page && !session_.empty()) message += ",\"sessionId\":" + JsonQuote(session_);
  message += "}";
  message.push_back('\0');
  for (size_t sent = 0; sent < message.size();) {
    const ssize_t n = write(to_browser_, message.data() + sent, message.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  while (std::chrono::steady_clock::now() < deadline) {
    size_t end;
    while ((end = buffer_.find('\0')) != std::string::npos) {
      const std::string one = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      net::JsonValue v;
      if (!net::ParseJson(one, v) || v.Integer("id") != id) continue;  // events and other answers
      if (v.Find("error")) return false;
      if (result) {
        const net::JsonValue* r = v.Find("result");
        *result = r ? *r : net::JsonValue{};
      }
      return true;
    }
    pollfd p{from_browser_, POLLIN, 0};
    // Polls in 200 ms steps, so the deadline is checked even when nothing arrives.
    if (poll(&p, 1, 200) <= 0) continue;
    char chunk[65536];
    const ssize_t n = read(from_browser_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
  return false;
}

// With awaitPromise, the result is the value a promise settles to. Booleans become "true" or
// "false"; an exception sets error, and a result with no value, such as undefined, gives an empty
// string.
std::string Chromium::Eval(const std::string& script, std::string* error) {
  net::JsonValue result;
  if (!Send("Runtime.evaluate", "{\"expression\":" + JsonQuote(script) + ",\"returnByValue\":true,\"awaitPromise\":true}",
            &result)) {
    if (error) *error = "no answer";
    return {};
  }
  if (const net::JsonValue* e = result.Find("exceptionDetails")) {
    if (error) *error = e->Text("text");
    return {};
  }
  const net::JsonValue* r = result.Find("result");
  if (!r) return {};
  const net::JsonValue* value = r->Find("value");
  if (!value) return {};
  if (value->type == net::JsonValue::Type::kBool) return value->boolean ? "true" : "false";
  return value->text;
}

// The marker's absence shows that the old window was replaced; the check runs every 50 ms until
// kAnswerWait runs out.
bool Chromium::WaitForNewDocument() {
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Eval("typeof window.__kestrinOld === 'undefined' && document.readyState === 'complete'") == "true") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool Chromium::Navigate(const std::string& url) {
  // Marks the current document so that WaitForNewDocument does not take it for the new one.
  Eval("window.__kestrinOld = 1");
  if (!Send("Page.navigate", "{\"url\":" + JsonQuote(url) + "}", nullptr)) return false;
  return WaitForNewDocument();
}

bool Chromium::ClickAndWait(const std::string& selector) {
  Eval("window.__kestrinOld = 1");
  std::string error;
  const std::string found =
      Eval("(function(){var e=document.querySelector(" + JsonQuote(selector) + ");if(!e)return false;e.click();return true;})()",
           &error);
  // When no element matches, this returns false at once. A click that loads no new document keeps
  // the marker, so the wait ends false after kAnswerWait.
  if (found != "true") return false;
  return WaitForNewDocument();
}

bool Chromium::Screenshot(const std::string& path) {
  net::JsonValue result;
  if (!Send("Page.captureScreenshot", "{\"format\":\"png\"}", &result)) return false;
  std::optional<std::string> png = pattern::Base64Decode(result.Text("data"));
  // A failed decode or empty data gives false; the result is true only if the stream is still good
  // after writing.
  if (!png || png->empty()) return false;
  std::ofstream out(path, std::ios::binary);
  out << *png;
  return static_cast<bool>(out);
}

}  // namespace kestrin::test
