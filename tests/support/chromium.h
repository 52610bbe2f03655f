// Headless Chromium (the distribution's `chromium`) driven over the DevTools
// protocol through a pipe, for tests of the console's pages as a browser
// shows them: one page, loading, script evaluation, screenshots. Started as
// an unprivileged user when the test runs as root, with a fresh profile,
// and never reaching beyond loopback.
#pragma once

#include <sys/types.h>

#include <string>

#include "net/json_value.h"

namespace kestrin::test {

class Chromium {
 public:
  Chromium() = default;
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // Starts the browser with a page of `width`×`height`. False with the cause.
  bool Start(int width, int height, std::string* error);
  // Loads `url` and waits until its document is complete.
  bool Navigate(const std::string& url);
  // Runs `script` in the page; its value as a string (numbers and booleans
  // as JSON text); empty on an exception, with `error` set.
  std::string Eval(const std::string& script, std::string* error = nullptr);
  // Clicks the element `selector` matches and, when it leads to another
  // document (a form sent, a link), waits until that one is complete.
  bool ClickAndWait(const std::string& selector);
  // The page as a PNG file.
  bool Screenshot(const std::string& path);

 private:
  bool Send(const std::string& method, const std::string& params, net::JsonValue* result, bool in_page = true);
  bool WaitForNewDocument();

  pid_t pid_ = -1;
  int to_browser_ = -1, from_browser_ = -1;
  int next_id_ = 1;
  std::string session_;
  std::string profile_;
  std::string buffer_;
};

// A JSON string literal of `text`.
std::string JsonQuote(const std::string& text);

}  // namespace kestrin::test
