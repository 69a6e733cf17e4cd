// The AI commands through the dispatcher, on the simulated backend, against
// the fake cloud.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fake/fake_http_server.hpp"
#include "platform/sim/sim_invoke.hpp"
#include "test_app.hpp"

namespace kivo::shell::testing {
namespace {

// Runs the commands against a local fake cloud. The base URL is put into the environment before
// the app is built, so the app cannot start with another address. Teardown goes the other way
// round: the app ends first, while the server it may still be talking to is running.
class AiCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = fake::FakeHttpServer::start().value();
    ::setenv("KIVO_CLOUD_BASE_URL", server->url("/v1").c_str(), 1);
    app = std::make_unique<TestApp>();
  }
  void TearDown() override {
    app.reset();
    server->stop();
    ::unsetenv("KIVO_CLOUD_BASE_URL");
  }
  std::unique_ptr<fake::FakeHttpServer> server;
  std::unique_ptr<TestApp> app;
};

// The spaces around the id are deliberate input: the events and the request header are expected to
// carry the trimmed "q-1".
const Json kQuestion = {{"requestId", " q-1 "},
                        {"conversationId", "c-1"},
                        {"messages", Json::array({{{"role", "user"}, {"content", "这是什么？"}}})}};

TEST_F(AiCommandsTest, AskAiWithoutACaptureRejectsAndAnUnreadableRequestNamesTheKey) {
  app->sign_in();
  EXPECT_EQ(app->answer("action", "ask_ai",
                        {{"request", kQuestion}, {"onEvent", {{"__kivoChannel", 1}}}}),
            rejected("当前没有截图。"));
  // This request lacks conversationId. The error has to name both the command argument and the
  // field missing inside it.
  const auto unreadable = app->answer(
      "action", "ask_ai", {{"request", {{"requestId", "r"}}}, {"onEvent", {{"__kivoChannel", 1}}}});
  EXPECT_FALSE(unreadable.ok);
  EXPECT_NE(unreadable.value.get<std::string>().find("request"), std::string::npos);
  EXPECT_NE(unreadable.value.get<std::string>().find("conversationId"), std::string::npos)
      << unreadable.value.dump();
}

TEST_F(AiCommandsTest, AskAiStreamsIntoTheChannelAboutTheSelection) {
  app->sign_in();
  app->start_capture();
  ASSERT_TRUE(app->select(10, 10, 40, 30).ok);
  fake::Reply reply;
  // Two server-sent events, each ended by a blank line and sent as a separate piece of a chunked
  // body.
  reply.body = {"data: {\"type\":\"delta\",\"text\":\"答\"}\n\n", "data: {\"type\":\"done\"}\n\n"};
  reply.chunked = true;
  server->enqueue("POST", "/v1/model/chat/stream", reply);
  auto call =
      app->call("action", "ask_ai", {{"request", kQuestion}, {"onEvent", {{"__kivoChannel", 7}}}});
  // call() returns before the answer is complete, so the stream must run to its end before the
  // answer and channel are read.
  app->wait_for_tasks();
  EXPECT_EQ(call->answer(), resolved());
  ASSERT_TRUE(call->channel(7));
  const auto messages = call->channel(7)->messages();
  ASSERT_EQ(messages.size(), 2u);
  // The request id is added on the way to the page; the cloud's events do not contain it.
  EXPECT_EQ(messages[0].dump(), R"({"type":"delta","requestId":"q-1","text":"答"})");
  EXPECT_EQ(messages[1].dump(), R"({"type":"done","requestId":"q-1"})");
  ASSERT_EQ(server->request_count(), 1u);
  EXPECT_EQ(server->requests()[0].header("x-request-id"), "q-1");
}

TEST_F(AiCommandsTest, ExtractTextAndTheKnowledgeList) {
  // Neither a capture nor a sign-in exists yet, and the missing capture is reported: it is checked
  // before the sign-in.
  EXPECT_EQ(app->answer("action", "extract_text", {{"requestId", "o-1"}}).value.dump(),
            R"({"kind":"client_error","message":"当前没有截图。"})");
  app->start_capture();
  const auto signed_out = app->answer("action", "extract_text", {{"requestId", "o-1"}});
  EXPECT_FALSE(signed_out.ok);
  EXPECT_EQ(signed_out.value.dump(), R"({"kind":"unauthorized","message":"请先登录 Kivo。"})");
  EXPECT_EQ(app->answer("action", "list_knowledge_bases"), rejected("请先登录 Kivo。"));

  app->sign_in();
  server->enqueue("POST", "/v1/model/ocr", fake::Reply::json(200, R"({"text":" 文字 "})"));
  EXPECT_EQ(app->answer("action", "extract_text", {{"requestId", "o-1"}}), resolved("文字"));
  // The cloud lists "b" first and without a document count. The answer puts "a" first, reads the
  // missing count as 0 and marks a base without documents as unavailable although its status is
  // ready.
  server->enqueue(
      "GET", "/v1/knowledge/v1/bases",
      fake::Reply::json(200, R"({"items":[{"id":"b","name":"B","status":"ready"},)"
                             R"({"id":"a","name":"a","status":"ready","documentCount":2}]})"));
  const auto listed = app->answer("action", "list_knowledge_bases");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.value.dump(),
            R"([{"id":"a","name":"a","status":"ready","documentCount":2,"available":true},)"
            R"({"id":"b","name":"B","status":"ready","documentCount":0,"available":false}])");
}

}  // namespace
}  // namespace kivo::shell::testing
