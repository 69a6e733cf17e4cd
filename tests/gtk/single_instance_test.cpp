// One instance per user: the hand-over to the running one, an oversized or
// unanswered one, taking over a socket left behind, and an instance whose
// socket path could not be written down.
#include "platform/gtk/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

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
  void TearDown() override {
    first_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Claims the socket as the running instance; what later starts hand over
  // lands in received_.
  SingleInstance* start_first() {
    auto claimed = SingleInstance::claim("com.kivo.rulo", {{"kivo-rulo"}, "/"}, dir_, dir_);
    EXPECT_TRUE(claimed.has_value()) << (claimed ? "" : claimed.error());
    auto* instance = claimed ? std::get_if<std::unique_ptr<SingleInstance>>(&*claimed) : nullptr;
    if (instance == nullptr) return nullptr;
    first_ = std::move(*instance);
    first_->start([this](HandOver h) { received_.push_back(std::move(h)); });
    return first_.get();
  }

  // A later start, while this thread runs the running instance's loop until
  // it has heard of that start.
  std::optional<Result<SingleInstance::Claim>> start_later(const HandOver& message) {
    const std::size_t before = received_.size();
    std::optional<Result<SingleInstance::Claim>> later;
    std::thread starter(
        [&] { later = SingleInstance::claim("com.kivo.rulo", message, dir_, dir_); });
    EXPECT_TRUE(pump_until([&] { return received_.size() > before; }));
    starter.join();
    return later;
  }

  std::filesystem::path dir_;
  std::unique_ptr<SingleInstance> first_;
  std::vector<HandOver> received_;
};

bool handed_over(const std::optional<Result<SingleInstance::Claim>>& claim) {
  return claim && claim->has_value() && std::holds_alternative<HandedOver>(**claim);
}

TEST_F(SingleInstanceTest, ASecondStartHandsItsArgumentsToTheFirst) {
  SingleInstance* first = start_first();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(
      handed_over(start_later({{"kivo-rulo", "--flag", "名前 with space"}, "/home/u/文書"})));
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0].args,
            (std::vector<std::string>{"kivo-rulo", "--flag", "名前 with space"}));
  EXPECT_EQ(received_[0].cwd, "/home/u/文書");

  const auto path = first->socket_path();
  EXPECT_EQ(path, dir_ / "com.kivo.rulo.sock");
  first_.reset();  // the first instance ends
  EXPECT_FALSE(std::filesystem::exists(path));
}

ino_t inode_of(const std::filesystem::path& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Nine arguments of 120 KB make a message over the limit: the running
// instance refuses it but answers, and still shows itself (the callback runs
// without arguments). Its socket stays its own, and the next start hands over.
TEST_F(SingleInstanceTest, AnOversizedHandOverIsAnsweredAndTakesNothingOver) {
  SingleInstance* first = start_first();
  ASSERT_NE(first, nullptr);
  const auto path = first->socket_path();
  const ino_t socket_inode = inode_of(path);

  const HandOver oversized{std::vector<std::string>(9, std::string(120 * 1024, 'a')), "/"};
  const HandOver plain{{"kivo-rulo", "--again"}, "/home"};
  EXPECT_TRUE(handed_over(start_later(oversized)));
  EXPECT_EQ(inode_of(path), socket_inode);
  EXPECT_TRUE(handed_over(start_later(plain)));
  EXPECT_EQ(inode_of(path), socket_inode);
  ASSERT_EQ(received_.size(), 2u);
  EXPECT_TRUE(received_[0].args.empty());
  EXPECT_EQ(received_[1].args, plain.args);
  EXPECT_EQ(received_[1].cwd, plain.cwd);
}

// An instance that is ending closes connections without an answer until its
// socket is gone: a start asks again instead of taking the socket over, and
// becomes the instance once nothing listens there.
TEST_F(SingleInstanceTest, AStartWaitsOutAnInstanceGoingAway) {
  const auto path = dir_ / "com.kivo.rulo.sock";
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);

  int knocks = 0;
  std::thread ending([&] {
    for (int i = 0; i < 2; ++i) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) break;
      close(accept(listener, nullptr, nullptr));
      ++knocks;
    }
    close(listener);
    unlink(path.c_str());
  });
  auto claim = SingleInstance::claim("com.kivo.rulo", {{}, "/"}, dir_, dir_);
  ending.join();
  EXPECT_EQ(knocks, 2);
  ASSERT_TRUE(claim.has_value()) << claim.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*claim));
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
  auto taken = SingleInstance::claim("com.kivo.rulo", {{}, "/"}, dir_, dir_);
  ASSERT_TRUE(taken.has_value()) << taken.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*taken));
  taken->emplace<HandedOver>();

  std::ofstream(path) << "not a socket";
  auto again = SingleInstance::claim("com.kivo.rulo", {{}, "/"}, dir_, dir_);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*again));
}

// The instance is found through the cache folder it holds, whatever runtime
// folder a later start's environment names (su, ssh, a launcher that passes
// no XDG_RUNTIME_DIR); such a start must not become a second instance.
TEST_F(SingleInstanceTest, AStartThatNamesAnotherRuntimeFolderStillReachesTheInstance) {
  auto claimed =
      SingleInstance::claim("com.kivo.rulo", {{"kivo-rulo"}, "/"}, dir_ / "run-a", dir_ / "cache");
  ASSERT_TRUE(claimed.has_value()) << claimed.error();
  auto* instance = std::get_if<std::unique_ptr<SingleInstance>>(&*claimed);
  ASSERT_NE(instance, nullptr);
  (*instance)->start([this](HandOver h) { received_.push_back(std::move(h)); });

  std::optional<Result<SingleInstance::Claim>> later;
  std::thread starter([&] {
    later = SingleInstance::claim("com.kivo.rulo", {{"kivo-rulo", "--later"}, "/"}, dir_ / "run-b",
                                  dir_ / "cache");
  });
  EXPECT_TRUE(pump_until([&] { return !received_.empty(); }));
  starter.join();
  EXPECT_TRUE(handed_over(later));
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0].args, (std::vector<std::string>{"kivo-rulo", "--later"}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "run-b" / "com.kivo.rulo.sock"));
  // The cache folder is the user's alone.
  struct stat info {};
  ASSERT_EQ(stat((dir_ / "cache").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Once it has ended, the next start is the instance, at its own socket.
  instance->reset();
  auto next = SingleInstance::claim("com.kivo.rulo", {{}, "/"}, dir_ / "run-b", dir_ / "cache");
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*next));
}

// A cache folder on which instance.lock cannot be written: a tiny file system
// filled to the last byte where this process may mount one, else a lock file
// that is /dev/full, which refuses every write the same way.
class FullCacheFolder {
 public:
  explicit FullCacheFolder(const std::filesystem::path& at) : mount_point_(at / "full") {
    std::filesystem::create_directories(mount_point_);
    folder_ = mount_point_ / "cache";
    if (mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0) {
      mounted_ = true;
      std::filesystem::create_directories(folder_);
      const int fd = open((mount_point_ / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
      const std::string block(4096, 'f');
      while (write(fd, block.data(), block.size()) > 0) {
      }
      close(fd);
    } else {
      std::filesystem::create_directories(folder_);
      std::filesystem::create_symlink("/dev/full", folder_ / "instance.lock");
    }
  }
  ~FullCacheFolder() {
    if (mounted_) umount2(mount_point_.c_str(), MNT_DETACH);
  }
  const std::filesystem::path& path() const { return folder_; }

 private:
  std::filesystem::path mount_point_;
  std::filesystem::path folder_;
  bool mounted_ = false;
};

// On a full disk the instance cannot write its socket's path into the lock:
// it says so on the standard error stream and runs on, and a later start
// still reaches it at the socket's usual place instead of giving up on it.
TEST_F(SingleInstanceTest, AnInstanceOnAFullDiskIsStillReached) {
  const FullCacheFolder cache(dir_);
  ::testing::internal::CaptureStderr();
  auto claimed = SingleInstance::claim("com.kivo.rulo", {{"kivo-rulo"}, "/"}, dir_, cache.path());
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(claimed.has_value()) << claimed.error();
  auto* instance = std::get_if<std::unique_ptr<SingleInstance>>(&*claimed);
  ASSERT_NE(instance, nullptr);
  EXPECT_NE(said.find("cannot record the single-instance socket in " +
                      (cache.path() / "instance.lock").native() + ": " + std::strerror(ENOSPC)),
            std::string::npos)
      << said;
  (*instance)->start([this](HandOver h) { received_.push_back(std::move(h)); });

  std::optional<Result<SingleInstance::Claim>> later;
  std::atomic<bool> ended{false};
  std::thread starter([&] {
    later =
        SingleInstance::claim("com.kivo.rulo", {{"kivo-rulo", "--later"}, "/"}, dir_, cache.path());
    ended = true;
  });
  // A start that hands over is answered from the callback's own turn of the loop.
  EXPECT_TRUE(pump_until([&] { return ended.load(); }));
  starter.join();
  EXPECT_TRUE(handed_over(later)) << (later && !later->has_value() ? later->error() : "");
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0].args, (std::vector<std::string>{"kivo-rulo", "--later"}));
  instance->reset();
}

// Connections that never say anything are not starts: they are dropped after
// a few seconds, and only a few may wait at once, so a stuck or hostile peer
// can neither pile up connections in the instance nor keep real starts out.
TEST_F(SingleInstanceTest, SilentPeersAreDroppedAndCapped) {
  SingleInstance* first = start_first();
  ASSERT_NE(first, nullptr);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, first->socket_path().c_str());
  constexpr int kPeers = 40;
  std::vector<int> peers;
  std::atomic<bool> connected{false};
  std::thread connector([&] {
    for (int i = 0; i < kPeers; ++i) {
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        continue;
      }
      peers.push_back(fd);
    }
    connected = true;
  });
  ASSERT_TRUE(pump_until([&] { return connected.load(); }));
  connector.join();
  ASSERT_EQ(peers.size(), static_cast<std::size_t>(kPeers));
  const auto closed_by_instance = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    return poll(&p, 1, 0) == 1 && read(fd, &byte, 1) == 0;
  };
  // Beyond the cap they are turned away at once.
  EXPECT_TRUE(pump_until([&] {
    return std::count_if(peers.begin(), peers.end(), closed_by_instance) >= kPeers - 16;
  }));
  // A real start that comes meanwhile gets through once there is room.
  EXPECT_TRUE(handed_over(start_later({{"kivo-rulo", "--real"}, "/"})));
  EXPECT_EQ(received_.back().args, (std::vector<std::string>{"kivo-rulo", "--real"}));
  // The silent ones are gone after their few seconds.
  EXPECT_TRUE(pump_until([&] { return closed_by_instance(peers.front()); }));
  for (const int fd : peers) close(fd);
}

TEST(HandOverMessage, RoundTripsAndRefusesOtherShapes) {
  for (const bool shortcut : {false, true}) {
    const HandOver message{{"a", "b\"c"}, "/x", shortcut};
    auto decoded = decode_hand_over(encode_hand_over(message));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->args, message.args);
    EXPECT_EQ(decoded->cwd, message.cwd);
    EXPECT_EQ(decoded->shortcut, shortcut);
  }
  for (const char* bad : {"", "[]", R"({"args":"a","cwd":"/"})", R"({"args":[1],"cwd":"/"})",
                          R"({"args":[]})", R"({"args":[],"cwd":"/","shortcut":"yes"})"}) {
    EXPECT_FALSE(decode_hand_over(bad).has_value()) << bad;
  }
}

// The binding's start is told by its flag anywhere after the program's name;
// the program's name alone, or the flag's text inside another argument, is not it.
TEST(HandOverMessage, TheShortcutFlagMarksABindingsStart) {
  struct Case {
    std::vector<std::string> args;
    bool shortcut;
  };
  const Case cases[] = {
      {{"kivo-rulo", "--capture"}, true},
      {{"/usr/bin/kivo-rulo", "-x", "--capture"}, true},
      {{"kivo-rulo"}, false},
      {{"--capture"}, false},
      {{"kivo-rulo", "--capture=1"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    const HandOver start = hand_over_of_start(c.args, "/home");
    EXPECT_EQ(start.shortcut, c.shortcut) << (c.args.empty() ? "" : c.args.back());
    EXPECT_EQ(start.args, c.args);
  }
}

TEST_F(SingleInstanceTest, ABindingsStartReachesTheInstanceAsSuch) {
  ASSERT_NE(start_first(), nullptr);
  EXPECT_TRUE(handed_over(start_later(hand_over_of_start({"kivo-rulo", "--capture"}, "/"))));
  EXPECT_TRUE(handed_over(start_later({{"kivo-rulo"}, "/"})));
  ASSERT_EQ(received_.size(), 2u);
  EXPECT_TRUE(received_[0].shortcut);
  EXPECT_FALSE(received_[1].shortcut);
}

}  // namespace
}  // namespace kivo::platform::gtk
