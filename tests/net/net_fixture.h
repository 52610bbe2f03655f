// Shared set-up of the HTTP client tests: settings, run state, log, a
// loopback server and a client with its cookie jar in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "net/http_client.h"
#include "run/log_sink.h"
#include "run/run_state.h"
#include "storage/settings.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace kestrin::net::testing {

class NetTest : public ::testing::Test {
 protected:
  NetTest() {
    settings.readtimeout = 5;
    settings.attempts = 2;
    settings.userAgent = "KestrinTest/1.0";
    client = std::make_unique<HttpClient>(settings, state, log, dir.File("cookies.txt"));
  }
  void SetUp() override { ASSERT_TRUE(server.running()) << "loopback HTTP server did not start"; }

  bool Get(const std::string& path, std::string& body, const std::string& cookie = "", bool gzip = false) {
    return client->HttpGet(server.Url(path), server.Url(path), cookie, gzip, false, body);
  }

  test::TempDir dir;
  storage::TRDATABASE settings;
  run::RunState state;
  run::LogSink log;
  run::LogRecorder recorder{log};
  test::HttpServer server;
  std::unique_ptr<HttpClient> client;
};

}  // namespace kestrin::net::testing
