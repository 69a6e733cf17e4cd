#pragma once
// The fake cloud for the life of a test: the program's cloud base address
// points at it, past any proxy of the environment.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "fake/fake_http_server.hpp"

namespace kivo::shell::testing {

class FakeCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fake::FakeHttpServer::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    ::setenv("KIVO_CLOUD_BASE_URL", server->url("/v1").c_str(), 1);
    // The fake cloud is local: no proxy of the environment may stand between.
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  }
  void TearDown() override {
    ::unsetenv("KIVO_CLOUD_BASE_URL");
    server->stop();
  }
  std::unique_ptr<fake::FakeHttpServer> server;
};

}  // namespace kivo::shell::testing
