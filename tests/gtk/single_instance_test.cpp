// One instance per user: the hand-over to the running one, and taking over a
// socket left behind.
#include "platform/gtk/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "shell_harness.hpp"

namespace kivo::platform::gtk {
namespace {

using testing_support::pump_until;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/kivo-instance-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(SingleInstanceTest, ASecondStartHandsItsArgumentsToTheFirst) {
  auto first = SingleInstance::claim("com.kivo.rulo", {{"kivo-rulo"}, "/"}, dir_);
  ASSERT_TRUE(first.has_value()) << first.error();
  auto* instance = std::get_if<std::unique_ptr<SingleInstance>>(&*first);
  ASSERT_NE(instance, nullptr);
  std::vector<HandOver> received;
  (*instance)->start([&received](HandOver h) { received.push_back(std::move(h)); });

  std::optional<Result<SingleInstance::Claim>> second;
  std::thread starter([&] {
    second = SingleInstance::claim(
        "com.kivo.rulo", {{"kivo-rulo", "--flag", "名前 with space"}, "/home/u/文書"}, dir_);
  });
  EXPECT_TRUE(pump_until([&] { return !received.empty(); }));
  starter.join();
  ASSERT_TRUE(second && second->has_value());
  EXPECT_TRUE(std::holds_alternative<HandedOver>(**second));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].args, (std::vector<std::string>{"kivo-rulo", "--flag", "名前 with space"}));
  EXPECT_EQ(received[0].cwd, "/home/u/文書");

  const auto path = (*instance)->socket_path();
  EXPECT_EQ(path, dir_ / "com.kivo.rulo.sock");
  first->emplace<HandedOver>();  // the first instance ends
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SingleInstanceTest, ALeftoverSocketOrFileIsTakenOver) {
  const auto path = dir_ / "com.kivo.rulo.sock";
  {
    // A socket whose owner died: bound, never listened to, closed.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  auto taken = SingleInstance::claim("com.kivo.rulo", {{}, "/"}, dir_);
  ASSERT_TRUE(taken.has_value()) << taken.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*taken));
  taken->emplace<HandedOver>();

  std::ofstream(path) << "not a socket";
  auto again = SingleInstance::claim("com.kivo.rulo", {{}, "/"}, dir_);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*again));
}

TEST(HandOverMessage, RoundTripsAndRefusesOtherShapes) {
  const HandOver message{{"a", "b\"c"}, "/x"};
  auto decoded = decode_hand_over(encode_hand_over(message));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->args, message.args);
  EXPECT_EQ(decoded->cwd, message.cwd);
  for (const char* bad :
       {"", "[]", R"({"args":"a","cwd":"/"})", R"({"args":[1],"cwd":"/"})", R"({"args":[]})"}) {
    EXPECT_FALSE(decode_hand_over(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kivo::platform::gtk
