#pragma once
// One running instance per user and identifier.
//
// The instance is the process that holds the lock of the program's cache
// folder ("instance.lock" in it) for its life: only it may clean the capture
// files there. It listens on a Unix socket "<identifier>.sock" in the user's
// runtime directory ($XDG_RUNTIME_DIR) and writes that socket's path into
// the lock file, so that a later start whose environment names another
// runtime directory (su, ssh, a launcher with a reduced environment) still
// finds it. While the lock holds no path a later start also tries its own
// socket path, so an instance that could not write it (a full disk, which it
// reports on the standard error stream) is still found from its own
// environment. A later start connects, sends its arguments and working
// directory as one JSON object ({"args": [...], "cwd": "..."}) and ends; the
// running instance answers "ok" and hands the two to its callback on the
// main thread. A start made by the desktop's binding of the program's
// shortcut (the command line holds kShortcutFlag) says so in the message
// ("shortcut": true): the running instance takes it as a press of its
// shortcut, not as a start. It answers every complete message: one it cannot take (over
// 1 MiB, or not a hand-over) gets "refused", and the callback runs without
// arguments, so every start ends with a window of the running instance. A
// peer that sends no whole message within a few seconds is dropped, and only
// a few may wait at once. A socket that nothing listens on (left behind by an
// instance that died) is taken over; a connection closed without an answer
// is an instance going away, which is asked again until its socket is gone.
// A lock file beside the socket keeps two simultaneous starts from both
// becoming the first.

#include <glib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/shell.hpp"

namespace kivo::platform::gtk {

struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
  // The desktop's binding of the shortcut ran this start.
  bool shortcut = false;
};

// The argument a desktop's binding of the shortcut starts the program with.
inline constexpr std::string_view kShortcutFlag = "--capture";
// The hand-over of this process's start: a binding's start when the flag is among its arguments.
HandOver hand_over_of_start(std::vector<std::string> args, std::string cwd);

// The hand-over message and its reading; nothing for anything else.
std::string encode_hand_over(const HandOver& hand_over);
std::optional<HandOver> decode_hand_over(std::string_view text);

class SingleInstance {
 public:
  using Claim = std::variant<std::unique_ptr<SingleInstance>, HandedOver>;

  // Becomes the first instance (listening, not yet accepting) or hands the
  // message to the running one. runtime_dir empty: $XDG_RUNTIME_DIR, else
  // GLib's fallback for it; app_cache_dir is the program's cache folder.
  static Result<Claim> claim(const std::string& identifier, const HandOver& message,
                             std::filesystem::path runtime_dir,
                             const std::filesystem::path& app_cache_dir);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Accepts hand-overs on the default main context from now on; the callback
  // runs on the main thread, once per later start.
  void start(std::function<void(HandOver)> on_hand_over);

  const std::filesystem::path& socket_path() const { return path_; }

 private:
  SingleInstance(int fd, int lock_fd, std::filesystem::path path, dev_t device, ino_t inode);
  static gboolean on_accept(gint fd, GIOCondition condition, gpointer self);

  struct Client;
  static gboolean on_client(gint fd, GIOCondition condition, gpointer client);
  static gboolean on_client_patience_over(gpointer client);
  void drop(Client* client);

  int fd_ = -1;
  int lock_fd_ = -1;  // the cache folder's instance lock, held for life
  std::filesystem::path path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  guint watch_ = 0;
  std::function<void(HandOver)> on_hand_over_;
  std::vector<std::unique_ptr<Client>> clients_;
};

}  // namespace kivo::platform::gtk
