#include "platform/gtk/single_instance.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/gtk/messages.hpp"
#include "support/private_files.hpp"

namespace kivo::platform::gtk {
namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr int kReplyTimeoutMs = 5000;
// Every message gets one of these: a peer that is connected and says nothing
// is an instance going away, never one to be taken over.
constexpr std::string_view kReply = "ok\n";
constexpr std::string_view kRefusedReply = "refused\n";
// How long a start keeps knocking at an instance that closes without a word
// (one that is ending: it gives up its socket next), and how often.
constexpr std::chrono::milliseconds kGoingAwayPatience{5000};
constexpr std::chrono::milliseconds kKnockInterval{20};
// A start writes its message as soon as it is connected: a peer that has not
// sent a whole one by then is not a start. Peers beyond the cap are turned
// away at once; a start turned away knocks again.
constexpr guint kPeerPatienceSeconds = 3;
constexpr std::size_t kMaxWaitingPeers = 16;
constexpr std::string_view kLockFileName = "instance.lock";

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() { return std::exchange(fd, -1); }
};

std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

enum class Attempt { kHandedOver, kNobody, kGoingAway, kFailed };

// Tries the running instance. kNobody: nothing listens on the socket (it is
// missing, or left behind by one that died). kGoingAway: an instance took
// the connection and closed it without an answer, as one that is ending
// does.
Attempt try_hand_over(const sockaddr_un& address, const std::string& message, std::string* error) {
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) {
    *error = errno_text("socket");
    return Attempt::kFailed;
  }
  if (connect(fd.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == ECONNREFUSED || errno == ENOENT) return Attempt::kNobody;
    *error = errno_text("connect");
    return Attempt::kFailed;
  }
  // The arguments go only to an instance of this user.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd.fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != geteuid()) {
    *error = std::string(kInstanceOfAnotherUser);
    return Attempt::kFailed;
  }
  if (!write_all(fd.fd, message)) return Attempt::kGoingAway;
  shutdown(fd.fd, SHUT_WR);
  std::string reply;
  for (;;) {
    pollfd p{fd.fd, POLLIN, 0};
    const int ready = poll(&p, 1, kReplyTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    // A running instance too busy to answer in time is still running: the
    // message waits in its socket until its loop reads it.
    if (ready <= 0) return Attempt::kHandedOver;
    char buffer[64];
    const ssize_t n = read(fd.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
    if (reply.find('\n') != std::string::npos) break;
  }
  // A refused message still counts as a start: that instance shows its window.
  if (reply.starts_with(kReply) || reply.starts_with(kRefusedReply)) return Attempt::kHandedOver;
  return Attempt::kGoingAway;
}

std::filesystem::path default_runtime_dir() {
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && dir[0] == '/') return dir;
  return g_get_user_runtime_dir();
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().empty() || path.native().size() >= sizeof address.sun_path) {
    return fail(fill(kSocketPathTooLong, {path.native()}));
  }
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

// The socket path the holder of the instance lock wrote into it; empty while
// it has not yet.
std::string read_instance_socket(int lock_fd) {
  std::string text(sizeof(sockaddr_un{}.sun_path), '\0');
  const ssize_t n = pread(lock_fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (const auto end = text.find('\n'); end != std::string::npos) return text.substr(0, end);
  return {};  // a path is only taken once it is written whole, with its newline
}

// Written over what an instance that died may have left, then cut to its
// length; a reader takes the path only up to its newline. A write that fails
// leaves the file empty: neither half a path nor a dead instance's one.
Status write_instance_socket(int lock_fd, const std::filesystem::path& path) {
  const std::string text = path.native() + "\n";
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n =
        pwrite(lock_fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string error = std::strerror(n < 0 ? errno : ENOSPC);
      (void)!ftruncate(lock_fd, 0);
      return fail(error);
    }
    done += static_cast<std::size_t>(n);
  }
  if (ftruncate(lock_fd, static_cast<off_t>(text.size())) != 0) {
    const std::string error = std::strerror(errno);
    (void)!ftruncate(lock_fd, 0);
    return fail(error);
  }
  return {};
}

enum class Knock { kHandedOver, kTryAgain };

// A start that does not hold the instance lock: the holder is the instance.
// It is asked at the socket it wrote down; one that is starting (nothing
// written yet) or ending (nothing answers) is asked again. While the lock
// holds no path it is also looked for at this start's own socket path, where
// it listens unless its environment named another runtime folder: a holder
// that could not write its path (a full disk) is still found there.
Result<Knock> knock_at_holder(int lock_fd, const sockaddr_un& own_address,
                              const std::string& message) {
  const std::string written = read_instance_socket(lock_fd);
  Result<sockaddr_un> address = own_address;
  if (!written.empty()) address = socket_address(written);
  if (!address) return std::unexpected(address.error());
  std::string error;
  switch (try_hand_over(*address, message, &error)) {
    case Attempt::kHandedOver:
      return Knock::kHandedOver;
    case Attempt::kFailed:
      return fail(fill(kSingleInstanceFailed, {error}));
    case Attempt::kNobody:
    case Attempt::kGoingAway:
      break;
  }
  return Knock::kTryAgain;
}

}  // namespace

HandOver hand_over_of_start(std::vector<std::string> args, std::string cwd) {
  const bool shortcut = std::find(args.begin() + std::min<std::size_t>(args.size(), 1), args.end(),
                                  kShortcutFlag) != args.end();
  return HandOver{std::move(args), std::move(cwd), shortcut};
}

std::string encode_hand_over(const HandOver& hand_over) {
  nlohmann::json message = {{"args", hand_over.args}, {"cwd", hand_over.cwd}};
  if (hand_over.shortcut) message["shortcut"] = true;
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<HandOver> decode_hand_over(std::string_view text) {
  const auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  const auto args = message.find("args");
  const auto cwd = message.find("cwd");
  if (args == message.end() || !args->is_array() || cwd == message.end() || !cwd->is_string()) {
    return std::nullopt;
  }
  HandOver out;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return std::nullopt;
    out.args.push_back(arg.get<std::string>());
  }
  out.cwd = cwd->get<std::string>();
  if (const auto shortcut = message.find("shortcut"); shortcut != message.end()) {
    if (!shortcut->is_boolean()) return std::nullopt;
    out.shortcut = shortcut->get<bool>();
  }
  return out;
}

struct SingleInstance::Client {
  SingleInstance* owner = nullptr;
  int fd = -1;
  guint watch = 0;
  guint patience = 0;
  std::string data;
};

SingleInstance::SingleInstance(int fd, int lock_fd, std::filesystem::path path, dev_t device,
                               ino_t inode)
    : fd_(fd), lock_fd_(lock_fd), path_(std::move(path)), device_(device), inode_(inode) {}

Result<SingleInstance::Claim> SingleInstance::claim(const std::string& identifier,
                                                    const HandOver& message,
                                                    std::filesystem::path runtime_dir,
                                                    const std::filesystem::path& app_cache_dir) {
  if (runtime_dir.empty()) runtime_dir = default_runtime_dir();
  if (runtime_dir.empty()) return fail(std::string(kNoRuntimeDir));
  std::error_code ec;
  std::filesystem::create_directories(runtime_dir, ec);
  const std::filesystem::path path = runtime_dir / (identifier + ".sock");
  auto address = socket_address(path);
  if (!address) return std::unexpected(address.error());
  const std::string text = encode_hand_over(message);

  // The cache folder's lock decides first: whoever holds it is the instance,
  // wherever its socket is.
  if (auto made = support::make_private_folder(app_cache_dir); !made) {
    return fail(fill(kSingleInstanceFailed, {made.error()}));
  }
  const std::filesystem::path instance_lock_path = app_cache_dir / kLockFileName;
  Fd instance_lock(open(instance_lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (instance_lock.fd < 0) {
    return fail(fill(kSingleInstanceFailed, {errno_text(instance_lock_path.native())}));
  }
  const auto holder_patience = std::chrono::steady_clock::now() + kGoingAwayPatience;
  while (flock(instance_lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(fill(kSingleInstanceFailed, {errno_text("flock")}));
    auto knocked = knock_at_holder(instance_lock.fd, *address, text);
    if (!knocked) return std::unexpected(knocked.error());
    if (*knocked == Knock::kHandedOver) return Claim{HandedOver{}};
    if (std::chrono::steady_clock::now() >= holder_patience) {
      return fail(
          fill(kSingleInstanceFailed, {fill(kInstanceUnreachable, {app_cache_dir.native()})}));
    }
    std::this_thread::sleep_for(kKnockInterval);
  }

  const std::filesystem::path lock_path = runtime_dir / (identifier + ".lock");
  Fd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.fd < 0) return fail(fill(kSingleInstanceFailed, {errno_text(lock_path.native())}));
  while (flock(lock.fd, LOCK_EX) != 0) {
    if (errno != EINTR) return fail(fill(kSingleInstanceFailed, {errno_text("flock")}));
  }

  // An instance with a cache folder of its own may listen on this socket; it
  // is the instance all the same. One that is ending gives up its socket
  // right after it stops answering; until then it is knocked at again, never
  // taken over.
  const auto give_up_at = std::chrono::steady_clock::now() + kGoingAwayPatience;
  for (bool nobody = false; !nobody;) {
    std::string error;
    switch (try_hand_over(*address, text, &error)) {
      case Attempt::kHandedOver:
        return Claim{HandedOver{}};
      case Attempt::kFailed:
        return fail(fill(kSingleInstanceFailed, {error}));
      case Attempt::kNobody:
        nobody = true;
        break;
      case Attempt::kGoingAway:
        if (std::chrono::steady_clock::now() >= give_up_at) {
          return fail(fill(kSingleInstanceFailed, {kInstanceNotAnswering}));
        }
        std::this_thread::sleep_for(kKnockInterval);
        break;
    }
  }
  // Nothing listens: whatever socket file is there is a leftover.
  unlink(path.c_str());
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.fd < 0) return fail(fill(kSingleInstanceFailed, {errno_text("socket")}));
  const mode_t old_mask = umask(0077);
  const int bound = bind(fd.fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  umask(old_mask);
  if (bound != 0) return fail(fill(kSingleInstanceFailed, {errno_text("bind")}));
  if (listen(fd.fd, 16) != 0) return fail(fill(kSingleInstanceFailed, {errno_text("listen")}));
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    return fail(fill(kSingleInstanceFailed, {errno_text("stat")}));
  }
  // Listening already: a start that reads the path finds a socket that takes it.
  // Without it the instance runs all the same; only a start whose environment
  // names another runtime folder will not find it, so that is said.
  if (auto written = write_instance_socket(instance_lock.fd, path); !written) {
    std::cerr << fill(kInstanceSocketNotRecorded, {instance_lock_path.native(), written.error()})
              << std::endl;
  }
  return Claim{std::unique_ptr<SingleInstance>(
      new SingleInstance(fd.release(), instance_lock.release(), path, info.st_dev, info.st_ino))};
}

SingleInstance::~SingleInstance() {
  for (auto& client : clients_) {
    if (client->watch) g_source_remove(client->watch);
    if (client->patience) g_source_remove(client->patience);
    close(client->fd);
  }
  if (watch_) g_source_remove(watch_);
  if (fd_ >= 0) close(fd_);
  // Only our own socket file: a later instance may have taken the name over.
  struct stat info {};
  if (stat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_) {
    unlink(path_.c_str());
  }
  // The lock file stays (another start may have it open); the path in it goes.
  if (lock_fd_ >= 0) {
    (void)!ftruncate(lock_fd_, 0);
    close(lock_fd_);
  }
}

void SingleInstance::start(std::function<void(HandOver)> on_hand_over) {
  on_hand_over_ = std::move(on_hand_over);
  if (!watch_) watch_ = g_unix_fd_add(fd_, G_IO_IN, on_accept, this);
}

gboolean SingleInstance::on_accept(gint fd, GIOCondition, gpointer data) {
  auto* self = static_cast<SingleInstance*>(data);
  for (;;) {
    const int client_fd = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client_fd < 0) break;
    // Only this user's own processes may hand over.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(client_fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        peer.uid != geteuid()) {
      close(client_fd);
      continue;
    }
    if (self->clients_.size() >= kMaxWaitingPeers) {
      close(client_fd);
      continue;
    }
    auto client = std::make_unique<Client>();
    client->owner = self;
    client->fd = client_fd;
    client->watch =
        g_unix_fd_add(client_fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                      on_client, client.get());
    client->patience =
        g_timeout_add_seconds(kPeerPatienceSeconds, on_client_patience_over, client.get());
    self->clients_.push_back(std::move(client));
  }
  return G_SOURCE_CONTINUE;
}

void SingleInstance::drop(Client* client) {
  if (client->watch) g_source_remove(client->watch);
  if (client->patience) g_source_remove(client->patience);
  close(client->fd);
  std::erase_if(clients_, [client](const auto& c) { return c.get() == client; });
}

gboolean SingleInstance::on_client_patience_over(gpointer data) {
  auto* client = static_cast<Client*>(data);
  // The timer ends with this callback; a message that did arrive in time is
  // read first, in case the loop came here before it came to the socket.
  client->patience = 0;
  if (on_client(client->fd, G_IO_IN, client) == G_SOURCE_CONTINUE) client->owner->drop(client);
  return G_SOURCE_REMOVE;
}

gboolean SingleInstance::on_client(gint fd, GIOCondition, gpointer data) {
  auto* client = static_cast<Client*>(data);
  SingleInstance* self = client->owner;
  bool finished = false;
  bool valid = false;
  for (;;) {
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      // An oversized message is read to its end all the same, so that its
      // sender gets the refusal instead of a connection torn down under it;
      // only the first kMaxMessage + 1 bytes are kept.
      if (client->data.size() <= kMaxMessage) {
        const std::size_t room = kMaxMessage + 1 - client->data.size();
        client->data.append(buffer, std::min(room, static_cast<std::size_t>(n)));
      }
      continue;
    }
    if (n == 0) {
      finished = true;
      valid = true;
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      finished = true;
    }
    break;
  }
  if (!finished) return G_SOURCE_CONTINUE;

  std::optional<HandOver> message;
  if (valid && client->data.size() <= kMaxMessage) message = decode_hand_over(client->data);
  // Only a complete message is answered: a sender that broke off is gone.
  if (valid) write_all(fd, message ? kReply : kRefusedReply);
  self->drop(client);
  // A refused message (too long, or not a hand-over) is still a start: the
  // callback runs without arguments, so that start ends with a window shown.
  if (valid && self->on_hand_over_) self->on_hand_over_(message.value_or(HandOver{}));
  return G_SOURCE_REMOVE;
}

}  // namespace kivo::platform::gtk
