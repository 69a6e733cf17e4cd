#pragma once
// The simulated devices behind a SimShell: screen capture, clipboard, secret
// store, global shortcuts and the tray. Each records what the program asked of
// it and takes injected failures; all are safe to use from any thread.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/clipboard.hpp"
#include "platform/credential_store.hpp"
#include "platform/input_hold.hpp"
#include "platform/main_queue.hpp"
#include "platform/screen_capture.hpp"
#include "platform/shortcut.hpp"
#include "platform/sim/messages.hpp"
#include "platform/sim/sim_faults.hpp"
#include "platform/tray.hpp"
#include "platform/types.hpp"

namespace kivo::platform::sim {

// ---------------------------------------------------------------------------
// Screen capture

enum class CaptureOp { kMonitorAt, kCapture };

class SimScreenCapture final : public ScreenCapture {
 public:
  // The pixel every capture holds at (x, y) of the monitor with this id; alpha
  // is always 255, so tests can compute expected crops.
  static std::array<std::uint8_t, 4> pattern_pixel(std::uint32_t x, std::uint32_t y,
                                                   std::uint32_t monitor_id);

  // The monitors as the capture facility sees them (SimShell::set_monitors
  // fills this with the shell's monitors, ids 0, 1, …).
  void set_monitors(std::vector<CaptureMonitor> monitors);
  std::vector<CaptureMonitor> monitors() const;

  void inject_failure(CaptureOp op, std::string text, int times = kAlways) {
    faults_.set(op, std::move(text), times);
  }
  void clear_failures() { faults_.clear_all(); }

  // Every point asked of monitor_at, and every monitor captured, in order.
  std::vector<std::pair<std::int32_t, std::int32_t>> points_asked() const;
  std::vector<CaptureMonitor> captured() const;

  Result<CaptureMonitor> monitor_at(std::int32_t x, std::int32_t y) override;
  Result<RgbaImage> capture(const CaptureMonitor& monitor) override;
  // Captures like capture(); on success the curtain is up with this tint.
  Result<RgbaImage> capture_under_curtain(const CaptureMonitor& monitor, Tint tint) override;
  void lower_curtain() override;

  // The tint of the curtain on the screen now; nullopt when none is up.
  std::optional<Tint> curtain() const;
  // The selection drawn on the curtain now (none while no curtain is up), and
  // how many drawings the curtain took since it went up.
  std::optional<CurtainSelection> curtain_selection() const;
  std::size_t curtain_drawings() const;

  void draw_on_curtain(const std::optional<CurtainSelection>& selection) override;

  // A desktop that tells no program where its pointer is: the capture's
  // monitor is the one the pointer enters first. The input hold's taking
  // puts (still empty) curtains on every monitor, which catch the pointer;
  // the capture fills them with the picture and waits for the first event
  // of the hold with a position on one of them.
  void set_monitor_chosen_by_pointer(bool on);
  bool monitor_chosen_by_pointer() const override;
  Result<ChosenCapture> capture_chosen_by_pointer(Tint tint) override;
  // From the input hold: it was taken (curtains on every monitor, when there
  // are none yet), and the pointer is at the point.
  void hold_taken();
  void pointer_at(double x, double y);
  // The monitors under a curtain now, by id.
  std::vector<std::uint32_t> curtained() const;

  // While held, a capture waits (before it takes the picture) until released:
  // tests race other work against a capture in flight.
  void hold_captures();
  void release_captures();
  // Whether a capture is waiting at the hold within the time.
  bool wait_for_held_capture(std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mutex_;
  std::condition_variable hold_changed_;
  bool captures_held_ = false;
  int captures_waiting_ = 0;
  std::vector<CaptureMonitor> monitors_;
  std::vector<std::pair<std::int32_t, std::int32_t>> points_;
  std::vector<CaptureMonitor> captured_;
  std::optional<Tint> curtain_;
  std::optional<CurtainSelection> curtain_selection_;
  std::size_t curtain_drawings_ = 0;
  FaultTable<CaptureOp> faults_;
  // Chosen by the pointer: the curtains up, and the monitor chosen on them.
  bool by_pointer_ = false;
  std::vector<std::uint32_t> curtained_;
  std::optional<CaptureMonitor> chosen_;
  std::condition_variable choice_changed_;
};

// ---------------------------------------------------------------------------
// Input hold

class SimInputHold final : public InputHold {
 public:
  // `curtains`: the capture whose curtains carry the hold, told of its
  // taking and of the pointer's positions.
  explicit SimInputHold(MainQueue& queue, SimScreenCapture* curtains = nullptr)
      : queue_(queue), curtains_(curtains) {}

  // The next `times` holds are refused with the text.
  void inject_failure(std::string text, int times = kAlways) {
    faults_.set(0, std::move(text), times);
  }

  // Whether the input is held (by the handler or by a followed window).
  bool held() const;
  // The label of the window the held input goes to: the followed window once
  // it is visible; empty while the handler gets it or nothing is held.
  std::string owner() const;
  // How many holds were taken, and released, so far.
  std::size_t holds() const;
  std::size_t releases() const;

  // The user, on the main thread: the handler gets the event when the input
  // is held and no visible followed window takes it; Esc and the secondary
  // press it gets whenever the input is held. Returns whether the handler
  // got it.
  bool press(std::uint32_t button, double x, double y);
  bool move(double x, double y);
  bool release_button(std::uint32_t button, double x, double y);
  bool escape();

  // The backend's watch, on the main thread: the pages' process has ended,
  // or has not answered for this long; the window that replaces the curtain
  // did not show in time (the curtain is down already). The handler gets it
  // whenever the input is held; returns whether it did.
  bool page_gone();
  bool page_silent(std::chrono::milliseconds silent_for);
  bool curtain_expired();

  Status hold(HoldHandler handler) override;
  void follow(const WindowPtr& window) override;
  void release() override;

 private:
  bool deliver(const HoldEvent& event);
  // The ways out and the watch's facts: whatever window the hold follows.
  bool deliver_always(const HoldEvent& event);
  // Main thread: the followed window, when it is on the screen now.
  bool window_owns() const;

  MainQueue& queue_;
  SimScreenCapture* curtains_;
  HoldHandler handler_;
  WindowPtr follow_;
  bool held_ = false;
  std::size_t holds_ = 0;
  std::size_t releases_ = 0;
  FaultTable<int> faults_;
};

// ---------------------------------------------------------------------------
// Clipboard

enum class ClipboardOp { kSetText, kSetImage };
using ClipboardContent = std::variant<std::string, ClipboardImage>;

class SimClipboard final : public Clipboard {
 public:
  // What the clipboard holds now (each set empties it first); nullopt when the
  // other kind, or nothing, is on it.
  std::optional<std::string> text() const;
  std::optional<ClipboardImage> image() const;
  // Every successful set, oldest first.
  std::vector<ClipboardContent> history() const;

  void inject_failure(ClipboardOp op, std::string text, int times = kAlways) {
    faults_.set(op, std::move(text), times);
  }
  void clear_failures() { faults_.clear_all(); }

  Status set_text(const std::string& text) override;
  Status set_image(const ClipboardImage& image) override;

 private:
  mutable std::mutex mutex_;
  std::vector<ClipboardContent> history_;
  FaultTable<ClipboardOp> faults_;
};

// ---------------------------------------------------------------------------
// Secret store

enum class CredentialOp { kRead, kWrite, kRemove };

struct CredentialCall {
  CredentialCall() = default;
  CredentialCall(CredentialOp op_, std::string service_, std::string account_, bool failed_ = false)
      : op(op_), service(std::move(service_)), account(std::move(account_)), failed(failed_) {}

  CredentialOp op = CredentialOp::kRead;
  std::string service;
  std::string account;
  bool failed = false;
  friend bool operator==(const CredentialCall&, const CredentialCall&) = default;
};

struct StoredCredential {
  std::string label;
  std::vector<std::uint8_t> secret;
};

class SimCredentialStore final : public CredentialStore {
 public:
  // Seeds or inspects an entry without recording a call.
  void put(const CredentialKey& key, std::vector<std::uint8_t> secret);
  std::optional<StoredCredential> entry(const std::string& service,
                                        const std::string& account) const;
  std::size_t size() const;

  void inject_failure(CredentialOp op, std::string text, int times = kAlways) {
    faults_.set(op, std::move(text), times);
  }
  void clear_failures() { faults_.clear_all(); }

  // While held, writes wait before they do anything, as with a keyring that
  // does not answer; releasing lets them go on.
  void hold_writes();
  void release_writes();
  // Waits until a write is waiting on the hold; false on time-out.
  bool wait_for_held_write(std::chrono::milliseconds timeout);

  // Every call, in order; secrets are not recorded.
  std::vector<CredentialCall> calls() const;

  Result<std::optional<std::vector<std::uint8_t>>> read(const CredentialKey& key) override;
  Status write(const CredentialKey& key, const std::vector<std::uint8_t>& secret) override;
  Status remove(const CredentialKey& key) override;

 private:
  mutable std::mutex mutex_;
  std::condition_variable hold_changed_;
  bool writes_held_ = false;
  std::size_t writes_waiting_ = 0;
  std::map<std::pair<std::string, std::string>, StoredCredential> entries_;
  std::vector<CredentialCall> calls_;
  FaultTable<CredentialOp> faults_;
};

// ---------------------------------------------------------------------------
// Global shortcuts

class SimShortcuts final : public GlobalShortcuts {
 public:
  explicit SimShortcuts(MainQueue& queue) : queue_(queue) {}

  // Another program holds this combination: registering it fails with `text`.
  // Accepts any text parse_shortcut accepts; returns its parse failure.
  Status set_taken(const std::string& shortcut, std::string text = kShortcutTaken);
  // The shortcuts registered so far, in order.
  std::vector<Shortcut> registered() const;

  // The user presses the combination: its handler runs on the main thread
  // (at once when called there, queued otherwise). Fails when the text does
  // not parse or nothing is registered for it.
  Status press(const std::string& shortcut);
  // The user lets go: the handler runs on the calling thread, as the real
  // backend may report a release from another thread.
  Status release(const std::string& shortcut);

  Status register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) override;

 private:
  Result<ShortcutHandler> handler_for(const std::string& text, Shortcut& parsed) const;

  MainQueue& queue_;
  mutable std::mutex mutex_;
  std::vector<std::pair<Shortcut, ShortcutHandler>> registered_;
  std::vector<std::pair<Shortcut, std::string>> taken_;
};

// ---------------------------------------------------------------------------
// Tray

class SimTray final : public Tray {
 public:
  explicit SimTray(MainQueue& queue) : queue_(queue) {}

  void inject_build_failure(std::string text, int times = kAlways) {
    faults_.set(0, std::move(text), times);
  }
  // The icon built last, if any (its handlers included).
  std::optional<TraySpec> spec() const;
  std::size_t build_count() const;
  // How often the shell opened the menu: on a right-button release, or on a
  // left-button release when menu_on_left_click is set.
  std::size_t menus_opened() const;

  // A click on the icon (kClick with this button and state), or any other
  // icon event; then a menu choice. Handlers run on the main thread (at once
  // when called there, queued otherwise). Fail when no icon has been built.
  Status click_icon(MouseButton button, ButtonState state, CursorPosition cursor = {});
  Status icon_event(TrayIconEvent event);
  Status choose_menu(const std::string& item_id);

  Status build(TraySpec spec) override;

 private:
  MainQueue& queue_;
  mutable std::mutex mutex_;
  std::optional<TraySpec> spec_;
  std::size_t builds_ = 0;
  std::size_t menus_opened_ = 0;
  FaultTable<int> faults_;
};

}  // namespace kivo::platform::sim
