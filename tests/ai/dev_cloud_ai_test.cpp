#include <gtest/gtest.h>

#include "ai/knowledge_list.hpp"
#include "ai/question.hpp"
#include "ai/text_extraction.hpp"
#include "ai_test_support.hpp"
#include "auth/auth.hpp"
#include "dev-cloud/ai_endpoints.hpp"
#include "dev-cloud/dev_cloud.hpp"

namespace kivo::ai {
namespace {

// The program's AI roads against the stand-in cloud, signed in the usual way.
class DevCloudAiTest : public testing::AiFixture {
 protected:
  void SetUp() override {
    AiFixture::SetUp();
    cloud.install(*server, "/v1");
    dev_cloud::AiEndpointOptions options;
    // The AI endpoints resolve tokens through the cloud object, so they accept exactly the tokens
    // that its login and refresh hand out.
    options.user_of_token = [this](std::string_view token) {
      return cloud.user_of_access_token(token);
    };
    options.stream_pause = std::chrono::milliseconds(0);
    dev_cloud::install_ai_endpoints(*server, options);
    // The login needs the account routes installed above. A fatal failure in SetUp makes
    // GoogleTest skip the test body.
    ASSERT_TRUE(auth::login_with_phone_password(*account, "13800138000",
                                                std::string(dev_cloud::kDefaultPassword), "0.1.0"));
    image = file("capture-1.png");
    testing::write_file(image, testing::make_png(32, 24, testing::gradient));
  }

  dev_cloud::DevCloud cloud{dev_cloud::DevCloudOptions{}};
  std::filesystem::path image;
};

TEST_F(DevCloudAiTest, AQuestionWithKnowledgeStreamsAnAnswer) {
  auto channel = std::make_shared<testing::RecordingChannel>();
  AskAiRequest request{"r-1", "c-1", {{"user", "怎么截图？"}}, {"kb-product"}};
  ASSERT_TRUE(run_question(*state, image, request, channel));
  const auto types = channel->types();
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types.front(), "sources");
  EXPECT_EQ(types.back(), "done");
  std::string answer;
  // The pieces are joined before searching, since a phrase may be split across two deltas.
  for (const auto& message : channel->messages()) {
    if (message["type"] == "delta") answer += message["text"].get<std::string>();
  }
  EXPECT_NE(answer.find("怎么截图？"), std::string::npos) << answer;
  EXPECT_NE(answer.find("image/png"), std::string::npos) << answer;
  EXPECT_NE(answer.find("[1]"), std::string::npos) << answer;
  EXPECT_EQ(channel->messages().front()["sources"][0]["location"], "第 3 页");
}

TEST_F(DevCloudAiTest, ExtractionAndTheListWork) {
  auto text = run_text_extraction(*state, image, "o-1");
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_NE(text->find("image/png"), std::string::npos);

  auto bases = fetch_knowledge_bases(state->ai_client, *account);
  ASSERT_TRUE(bases) << bases.error();
  ASSERT_EQ(bases->size(), 3u);
  EXPECT_EQ((*bases)[0].name, "engineering notes");
  EXPECT_EQ((*bases)[1], (KnowledgeBaseItem{"kb-product", "产品手册", "ready", 12, true}));
  EXPECT_FALSE((*bases)[2].available);
}

TEST_F(DevCloudAiTest, AnUnknownTokenIsRefusedAndRefreshed) {
  auto current = session();
  ASSERT_TRUE(current);
  // Only the access token is replaced, so the refresh can still succeed and the list can be
  // fetched with a new token.
  current->access_token = "forged";
  set_session(current);
  auto bases = fetch_knowledge_bases(state->ai_client, *account);
  ASSERT_TRUE(bases) << bases.error();
  EXPECT_NE(session()->access_token, "forged");
}

}  // namespace
}  // namespace kivo::ai
