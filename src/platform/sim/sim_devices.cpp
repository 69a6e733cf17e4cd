/*
 * Simulates a desktop's screen capture, clipboard, secret store, shortcuts, tray and input hold in
 * memory, so a test can set their state, inject failures and read back what the program did. All
 * but the input hold guard their state with a mutex; the input hold accepts changes and delivers
 * events on the main thread only. Captures and secret writes can be parked until released, which
 * lets a test act in the middle of one. Handlers are copied out and run without the device's lock.
 * Taking the input hold also raises the curtains, and its pointer events choose the monitor that
 * keeps one.
 */
#include "platform/sim/sim_devices.hpp"

#include <cmath>
#include <cstdint>

#include "platform/sim/messages.hpp"

namespace kivo::platform::sim {

// ---------------------------------------------------------------------------
// Screen capture

std::array<std::uint8_t, 4> SimScreenCapture::pattern_pixel(std::uint32_t x, std::uint32_t y,
                                                            std::uint32_t monitor_id) {
  // Low bytes of x and y tell neighbours apart; the high bits and the monitor
  // id tell 256-pixel blocks and monitors apart.
  const auto r = static_cast<std::uint8_t>(x & 0xFFu);
  const auto g = static_cast<std::uint8_t>(y & 0xFFu);
  // For x = 300, y = 520 on monitor 1 the blocks are 1 and 2, so blue is 1 + (2 << 4) + 37 = 70,
  // beside red 44 and green 8.
  const auto b = static_cast<std::uint8_t>(((x >> 8) + ((y >> 8) << 4) + monitor_id * 37u) & 0xFFu);
  return {r, g, b, 255};
}

// capture() checks its monitor against this list after any parking, so replacing the list while a
// capture is held can make that capture fail as disconnected.
void SimScreenCapture::set_monitors(std::vector<CaptureMonitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

std::vector<CaptureMonitor> SimScreenCapture::monitors() const {
  std::lock_guard lock(mutex_);
  return monitors_;
}

std::vector<std::pair<std::int32_t, std::int32_t>> SimScreenCapture::points_asked() const {
  std::lock_guard lock(mutex_);
  return points_;
}

std::vector<CaptureMonitor> SimScreenCapture::captured() const {
  std::lock_guard lock(mutex_);
  return captured_;
}

namespace {

bool contains(const CaptureMonitor& m, std::int32_t x, std::int32_t y) {
  // 64-bit sums: a monitor at the edge of the coordinate space must not wrap.
  const std::int64_t left = m.x;
  const std::int64_t top = m.y;
  // The right and bottom edges are outside: a monitor at x = 1920 with width 1920 holds 1920 to
  // 3839, so adjoining monitors never share a point.
  return x >= left && x < left + m.width && y >= top && y < top + m.height;
}

// Compares the geometry as well as the id, so a monitor that was moved or resized since it was
// looked up counts as gone.
bool same_monitor(const CaptureMonitor& a, const CaptureMonitor& b) {
  return a.id == b.id && a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

}  // namespace

Result<CaptureMonitor> SimScreenCapture::monitor_at(std::int32_t x, std::int32_t y) {
  std::lock_guard lock(mutex_);
  // Recorded before the fault check, so points whose lookup fails are listed too.
  points_.emplace_back(x, y);
  if (auto text = faults_.take(CaptureOp::kMonitorAt)) return fail(*text);
  for (const CaptureMonitor& m : monitors_) {
    if (contains(m, x, y)) return m;
  }
  return fail(kNoCaptureMonitor);
}

void SimScreenCapture::hold_captures() {
  std::lock_guard lock(mutex_);
  captures_held_ = true;
}

// Lets every parked capture go on, and later ones pass without stopping. Both capture() and
// capture_chosen_by_pointer() park on this flag.
void SimScreenCapture::release_captures() {
  {
    std::lock_guard lock(mutex_);
    captures_held_ = false;
  }
  hold_changed_.notify_all();
}

// Returns true once a capture is parked, false when the timeout passes first. After true, a test
// can change the state knowing that the capture has yet to read the monitor list.
bool SimScreenCapture::wait_for_held_capture(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return hold_changed_.wait_for(lock, timeout, [this] { return captures_waiting_ > 0; });
}

Result<RgbaImage> SimScreenCapture::capture(const CaptureMonitor& monitor) {
  {
    std::unique_lock lock(mutex_);
    if (captures_held_) {
      ++captures_waiting_;
      // The same condition variable serves the test waiting for a parked capture and the captures
      // waiting for release, so notify_one could wake the wrong waiter.
      hold_changed_.notify_all();
      hold_changed_.wait(lock, [this] { return !captures_held_; });
      --captures_waiting_;
    }
    // The attempt is logged once the capture is let go but before it can fail, so captured() also
    // lists failed attempts.
    captured_.push_back(monitor);
    if (auto text = faults_.take(CaptureOp::kCapture)) return fail(*text);
    bool connected = false;
    for (const CaptureMonitor& m : monitors_) connected = connected || same_monitor(m, monitor);
    if (!connected) return fail(kCaptureMonitorGone);
  }
  RgbaImage image;
  image.width = monitor.width;
  image.height = monitor.height;
  // Widening the first factor to size_t keeps the product from being computed in 32 bits, where a
  // large monitor would wrap. The picture is filled outside the lock, from the arguments alone.
  image.pixels.resize(std::size_t{monitor.width} * monitor.height * 4);
  std::uint8_t* out = image.pixels.data();
  for (std::uint32_t y = 0; y < monitor.height; ++y) {
    for (std::uint32_t x = 0; x < monitor.width; ++x) {
      const auto px = pattern_pixel(x, y, monitor.id);
      out[0] = px[0];
      out[1] = px[1];
      out[2] = px[2];
      out[3] = px[3];
      out += 4;
    }
  }
  return image;
}

Result<RgbaImage> SimScreenCapture::capture_under_curtain(const CaptureMonitor& monitor,
                                                          Tint tint) {
  // Runs before the lock is taken here, because capture() locks the same mutex and may park.
  auto image = capture(monitor);
  std::lock_guard lock(mutex_);
  curtain_selection_.reset();
  curtain_drawings_ = 0;
  if (image) {
    curtain_ = tint;
  } else {
    // A failed capture leaves no curtain, not even one that was up before the call.
    curtain_.reset();
  }
  return image;
}

void SimScreenCapture::lower_curtain() {
  {
    std::lock_guard lock(mutex_);
    curtain_.reset();
    curtain_selection_.reset();
    curtain_drawings_ = 0;
    // An empty list is how a waiting capture_chosen_by_pointer() learns that the curtains went
    // down; the choice is dropped so that the next round starts without one.
    curtained_.clear();
    chosen_.reset();
  }
  choice_changed_.notify_all();
}

void SimScreenCapture::set_monitor_chosen_by_pointer(bool on) {
  std::lock_guard lock(mutex_);
  by_pointer_ = on;
}

bool SimScreenCapture::monitor_chosen_by_pointer() const {
  std::lock_guard lock(mutex_);
  return by_pointer_;
}

// Must come before capture_chosen_by_pointer(), which fails at once when no monitor is curtained.
// If curtains are already up, taking the hold again keeps them and any choice made.
void SimScreenCapture::hold_taken() {
  std::lock_guard lock(mutex_);
  if (!by_pointer_ || !curtained_.empty()) return;
  for (const CaptureMonitor& m : monitors_) curtained_.push_back(m.id);
}

void SimScreenCapture::pointer_at(double x, double y) {
  {
    std::lock_guard lock(mutex_);
    // Only the first monitor entered counts: once chosen_ is set, later moves change nothing until
    // lower_curtain().
    if (!by_pointer_ || chosen_ || curtained_.empty()) return;
    // Floor, not a cast, keeps points left of or above an edge outside: -0.5 becomes -1, while a
    // cast would give 0 and land on a monitor starting at 0.
    const auto px = static_cast<std::int32_t>(std::floor(x));
    const auto py = static_cast<std::int32_t>(std::floor(y));
    for (const CaptureMonitor& m : monitors_) {
      if (contains(m, px, py)) chosen_ = m;
    }
    // A point in a gap between monitors chooses nothing, and all curtains stay up.
    if (!chosen_) return;
    curtained_ = {chosen_->id};
  }
  choice_changed_.notify_all();
}

std::vector<std::uint32_t> SimScreenCapture::curtained() const {
  std::lock_guard lock(mutex_);
  return curtained_;
}

// Blocks until the picture is let go and a monitor is chosen, so it must not run on the main
// thread, where the input hold delivers the pointer events that choose.
Result<ChosenCapture> SimScreenCapture::capture_chosen_by_pointer(Tint tint) {
  std::optional<CaptureMonitor> chosen;
  {
    std::unique_lock lock(mutex_);
    if (curtained_.empty()) return fail(kCurtainsLowered);
    if (captures_held_) {
      // The desktop takes its time over the picture.
      ++captures_waiting_;
      hold_changed_.notify_all();
      hold_changed_.wait(lock, [this] { return !captures_held_; });
      --captures_waiting_;
    }
    // Checked again because the curtains may have been lowered while this call was parked without
    // the lock.
    if (curtained_.empty()) return fail(kCurtainsLowered);
    // Every monitor's picture is in its curtain; the choice may still come.
    curtain_ = tint;
    curtain_selection_.reset();
    curtain_drawings_ = 0;
    // The pointer may have entered a monitor before this point; chosen_ is then already set and
    // the wait returns at once.
    choice_changed_.wait(lock, [this] { return chosen_ || curtained_.empty(); });
    if (!chosen_) return fail(kCurtainsLowered);
    // Copied under the lock, since lower_curtain() may clear chosen_ as soon as the lock is
    // released for capture().
    chosen = chosen_;
  }
  auto image = capture(*chosen);
  if (!image) {
    // Without this the remaining curtain and the choice would outlive the failed capture and carry
    // over into the next one.
    lower_curtain();
    return std::unexpected(image.error());
  }
  return ChosenCapture{*chosen, std::move(*image)};
}

void SimScreenCapture::draw_on_curtain(const std::optional<CurtainSelection>& selection) {
  std::lock_guard lock(mutex_);
  if (!curtain_) return;
  // An empty selection is stored as well and counts as a drawing: it brings back the plain dimmed
  // picture.
  curtain_selection_ = selection;
  ++curtain_drawings_;
}

std::optional<CurtainSelection> SimScreenCapture::curtain_selection() const {
  std::lock_guard lock(mutex_);
  return curtain_selection_;
}

std::size_t SimScreenCapture::curtain_drawings() const {
  std::lock_guard lock(mutex_);
  return curtain_drawings_;
}

std::optional<Tint> SimScreenCapture::curtain() const {
  std::lock_guard lock(mutex_);
  return curtain_;
}

// ---------------------------------------------------------------------------
// Clipboard

std::optional<std::string> SimClipboard::text() const {
  std::lock_guard lock(mutex_);
  if (history_.empty()) return std::nullopt;
  // Only the newest entry is the clipboard's content, so a text set before an image is no longer
  // returned, though history() still has it.
  if (const auto* t = std::get_if<std::string>(&history_.back())) return *t;
  return std::nullopt;
}

std::optional<ClipboardImage> SimClipboard::image() const {
  std::lock_guard lock(mutex_);
  if (history_.empty()) return std::nullopt;
  if (const auto* i = std::get_if<ClipboardImage>(&history_.back())) return *i;
  return std::nullopt;
}

std::vector<ClipboardContent> SimClipboard::history() const {
  std::lock_guard lock(mutex_);
  return history_;
}

Status SimClipboard::set_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  // A refused set leaves the history alone, so the earlier content stays current. set_image()
  // works the same way.
  if (auto failure = faults_.take(ClipboardOp::kSetText)) return fail(*failure);
  history_.emplace_back(text);
  return ok();
}

Status SimClipboard::set_image(const ClipboardImage& image) {
  std::lock_guard lock(mutex_);
  if (auto failure = faults_.take(ClipboardOp::kSetImage)) return fail(*failure);
  history_.emplace_back(image);
  return ok();
}

// ---------------------------------------------------------------------------
// Secret store

void SimCredentialStore::put(const CredentialKey& key, std::vector<std::uint8_t> secret) {
  // Seeds an entry directly: it is not logged in calls_, meets no injected fault and does not wait
  // for held writes.
  std::lock_guard lock(mutex_);
  entries_[{key.service, key.account}] = {key.label, std::move(secret)};
}

std::optional<StoredCredential> SimCredentialStore::entry(const std::string& service,
                                                          const std::string& account) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find({service, account});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t SimCredentialStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::vector<CredentialCall> SimCredentialStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

Result<std::optional<std::vector<std::uint8_t>>> SimCredentialStore::read(
    const CredentialKey& key) {
  std::lock_guard lock(mutex_);
  if (auto text = faults_.take(CredentialOp::kRead)) {
    // The last field marks the call as failed, so calls() shows refused attempts along with those
    // that went through.
    calls_.push_back({CredentialOp::kRead, key.service, key.account, true});
    return fail(*text);
  }
  calls_.push_back({CredentialOp::kRead, key.service, key.account, false});
  auto it = entries_.find({key.service, key.account});
  // A missing entry is a success holding an empty optional; a stored empty secret comes back as an
  // empty vector, so callers can tell the two apart.
  if (it == entries_.end()) return std::optional<std::vector<std::uint8_t>>();
  return std::optional<std::vector<std::uint8_t>>(it->second.secret);
}

void SimCredentialStore::hold_writes() {
  std::lock_guard lock(mutex_);
  writes_held_ = true;
}

void SimCredentialStore::release_writes() {
  {
    std::lock_guard lock(mutex_);
    writes_held_ = false;
  }
  hold_changed_.notify_all();
}

// Returns true once a write is parked and false on timeout. The parked write has not yet touched
// the entries, so the old secret can still be read.
bool SimCredentialStore::wait_for_held_write(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return hold_changed_.wait_for(lock, timeout, [this] { return writes_waiting_ > 0; });
}

Status SimCredentialStore::write(const CredentialKey& key,
                                 const std::vector<std::uint8_t>& secret) {
  std::unique_lock lock(mutex_);
  if (writes_held_) {
    ++writes_waiting_;
    hold_changed_.notify_all();
    // Waiting gives up the mutex, so reads and removals go on while the write is parked.
    hold_changed_.wait(lock, [this] { return !writes_held_; });
    --writes_waiting_;
  }
  // Looked up after the wait, so a fault set while the write is parked still applies to it.
  if (auto text = faults_.take(CredentialOp::kWrite)) {
    calls_.push_back({CredentialOp::kWrite, key.service, key.account, true});
    return fail(*text);
  }
  calls_.push_back({CredentialOp::kWrite, key.service, key.account, false});
  // Replaces the label along with the secret; the key's label is stored as given, even when empty.
  entries_[{key.service, key.account}] = {key.label, secret};
  return ok();
}

Status SimCredentialStore::remove(const CredentialKey& key) {
  std::lock_guard lock(mutex_);
  if (auto text = faults_.take(CredentialOp::kRemove)) {
    calls_.push_back({CredentialOp::kRemove, key.service, key.account, true});
    return fail(*text);
  }
  calls_.push_back({CredentialOp::kRemove, key.service, key.account, false});
  entries_.erase({key.service, key.account});  // a missing entry counts as removed
  return ok();
}

// ---------------------------------------------------------------------------
// Global shortcuts

namespace {

// The combination, whatever spelling the text used.
bool same_keys(const Shortcut& a, const Shortcut& b) {
  // The text field is left out on purpose of the comparison: "Ctrl+Shift+1" and "control+shift+1"
  // are one combination.
  return a.ctrl == b.ctrl && a.shift == b.shift && a.alt == b.alt && a.super == b.super &&
         a.key == b.key;
}

}  // namespace

// Plays another program holding the combination: later registrations of it fail with the given
// text. One already registered here stays registered.
Status SimShortcuts::set_taken(const std::string& shortcut, std::string text) {
  auto parsed = parse_shortcut(shortcut);
  if (!parsed) return fail(parsed.error());
  std::lock_guard lock(mutex_);
  taken_.emplace_back(std::move(*parsed), std::move(text));
  return ok();
}

std::vector<Shortcut> SimShortcuts::registered() const {
  std::lock_guard lock(mutex_);
  std::vector<Shortcut> out;
  for (const auto& [shortcut, handler] : registered_) out.push_back(shortcut);
  return out;
}

Status SimShortcuts::register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) {
  std::lock_guard lock(mutex_);
  // Foreign claims are checked first, so their text wins when the combination is also registered
  // here.
  for (const auto& [held, text] : taken_) {
    if (same_keys(held, shortcut)) return fail(text);
  }
  for (const auto& [mine, h] : registered_) {
    if (same_keys(mine, shortcut)) return fail(kShortcutAlreadyRegistered);
  }
  registered_.emplace_back(shortcut, std::move(handler));
  return ok();
}

// Returns a copy of the handler, so callers run it without the lock and it may itself use this
// object. The out-parameter is written only on a match.
Result<ShortcutHandler> SimShortcuts::handler_for(const std::string& text, Shortcut& parsed) const {
  auto shortcut = parse_shortcut(text);
  if (!shortcut) return fail(shortcut.error());
  std::lock_guard lock(mutex_);
  for (const auto& [mine, handler] : registered_) {
    if (same_keys(mine, *shortcut)) {
      parsed = mine;  // the handler gets the shortcut as registered
      return handler;
    }
  }
  return fail(kNoShortcutHandler);
}

Status SimShortcuts::press(const std::string& shortcut) {
  Shortcut parsed;
  auto handler = handler_for(shortcut, parsed);
  if (!handler) return fail(handler.error());
  // On the main thread the handler has finished when this returns; from another thread it is only
  // queued, and a closed queue makes the press fail.
  if (queue_.is_main_thread()) {
    if (*handler) (*handler)(parsed, ShortcutState::kPressed);
    return ok();
  }
  return queue_.post([h = std::move(*handler), parsed] {
    if (h) h(parsed, ShortcutState::kPressed);
  });
}

Status SimShortcuts::release(const std::string& shortcut) {
  Shortcut parsed;
  auto handler = handler_for(shortcut, parsed);
  if (!handler) return fail(handler.error());
  if (*handler) (*handler)(parsed, ShortcutState::kReleased);
  return ok();
}

// ---------------------------------------------------------------------------
// Tray

std::optional<TraySpec> SimTray::spec() const {
  std::lock_guard lock(mutex_);
  return spec_;
}

std::size_t SimTray::build_count() const {
  std::lock_guard lock(mutex_);
  return builds_;
}

std::size_t SimTray::menus_opened() const {
  std::lock_guard lock(mutex_);
  return menus_opened_;
}

Status SimTray::build(TraySpec spec) {
  std::lock_guard lock(mutex_);
  if (auto text = faults_.take(0)) return fail(*text);
  spec_ = std::move(spec);
  ++builds_;
  return ok();
}

Status SimTray::click_icon(MouseButton button, ButtonState state, CursorPosition cursor) {
  TrayIconEvent event;
  event.kind = TrayIconEvent::Kind::kClick;
  event.cursor = cursor;
  event.button = button;
  event.state = state;
  return icon_event(std::move(event));
}

Status SimTray::icon_event(TrayIconEvent event) {
  std::function<void(const TrayIconEvent&)> handler;
  {
    std::lock_guard lock(mutex_);
    if (!spec_) return fail(kTrayNotBuilt);
    handler = spec_->on_icon_event;
    // The id always comes from the built tray, whatever the caller put in the event.
    event.icon_id = spec_->id;
    const bool release =
        event.kind == TrayIconEvent::Kind::kClick && event.state == ButtonState::kUp;
    // The menu opens on release, not on press: always for the right button, for the left only when
    // the spec asks for it. It is counted even when no event handler is set.
    if (release && (event.button == MouseButton::kRight ||
                    (event.button == MouseButton::kLeft && spec_->menu_on_left_click))) {
      ++menus_opened_;
    }
  }
  if (!handler) return ok();
  if (queue_.is_main_thread()) {
    handler(event);
    return ok();
  }
  return queue_.post([handler = std::move(handler), event = std::move(event)] { handler(event); });
}

Status SimTray::choose_menu(const std::string& item_id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    if (!spec_) return fail(kTrayNotBuilt);
    // Copied so that the handler runs after the lock is released and may rebuild the tray or query
    // it.
    handler = spec_->on_menu_event;
  }
  if (!handler) return ok();
  if (queue_.is_main_thread()) {
    handler(item_id);
    return ok();
  }
  return queue_.post([handler = std::move(handler), item_id] { handler(item_id); });
}

// ---------------------------------------------------------------------------
// Input hold

bool SimInputHold::held() const {
  if (!held_) return false;
  // A followed window that has gone takes the hold with it, as a grab ends
  // with its window.
  if (follow_) {
    auto visible = follow_->is_visible();
    // A hidden window still answers and keeps the hold; only a failed query ends it. held_ stays
    // set, so a later release() is still counted.
    if (!visible) return false;
  }
  return true;
}

bool SimInputHold::window_owns() const {
  if (!follow_) return false;
  auto visible = follow_->is_visible();
  // Asked anew for each event, so a window that is not yet visible leaves the events with the
  // handler and gets them once it shows.
  return visible && *visible;
}

std::string SimInputHold::owner() const {
  return held() && window_owns() ? follow_->label() : std::string();
}

std::size_t SimInputHold::holds() const { return holds_; }
std::size_t SimInputHold::releases() const { return releases_; }

Status SimInputHold::hold(HoldHandler handler) {
  if (!queue_.is_main_thread()) return fail(kNotMainThread);
  // A refused hold returns before anything changes, so an earlier hold keeps its handler and its
  // window.
  if (auto text = faults_.take(0)) return fail(*text);
  handler_ = std::move(handler);
  // Holding again while held takes the events back from the followed window and counts as another
  // hold.
  follow_.reset();
  held_ = true;
  ++holds_;
  // Raises the curtains when the pointer is to choose the monitor; otherwise hold_taken() does
  // nothing.
  if (curtains_) curtains_->hold_taken();
  return ok();
}

void SimInputHold::follow(const WindowPtr& window) {
  if (!queue_.is_main_thread() || !held_) return;
  follow_ = window;
}

void SimInputHold::release() {
  // Releasing when nothing is held is not counted, so releases() gives the holds actually ended.
  if (!queue_.is_main_thread() || !held_) return;
  held_ = false;
  follow_.reset();
  handler_ = nullptr;
  ++releases_;
}

bool SimInputHold::deliver(const HoldEvent& event) {
  // False means that the handler did not run: wrong thread, no live hold, no handler, or a visible
  // followed window that owns the event.
  if (!queue_.is_main_thread() || !held() || window_owns() || !handler_) return false;
  // The curtain the pointer is on sees it first.
  if (curtains_ && event.kind != HoldEventKind::kEscape) curtains_->pointer_at(event.x, event.y);
  // The handler may end the hold (a cancel, a submission): it runs on a copy.
  HoldHandler handler = handler_;
  handler(event);
  return true;
}

// Unlike deliver(), does not ask whether the window owns the input, so the ways out and the
// watch's facts reach the handler while a window is followed.
bool SimInputHold::deliver_always(const HoldEvent& event) {
  if (!queue_.is_main_thread() || !held() || !handler_) return false;
  // A copy again, because the handler may call release(), which clears handler_ while it would
  // still be running.
  HoldHandler handler = handler_;
  handler(event);
  return true;
}

bool SimInputHold::press(std::uint32_t button, double x, double y) {
  constexpr std::uint32_t kSecondary = 3;
  const HoldEvent event{HoldEventKind::kPress, button, x, y};
  // The secondary press is a way out and passes a followed window; its release goes through
  // deliver() like that of other buttons.
  return button == kSecondary ? deliver_always(event) : deliver(event);
}

bool SimInputHold::move(double x, double y) { return deliver({HoldEventKind::kMotion, 0, x, y}); }

bool SimInputHold::release_button(std::uint32_t button, double x, double y) {
  return deliver({HoldEventKind::kRelease, button, x, y});
}

bool SimInputHold::escape() { return deliver_always({HoldEventKind::kEscape, 0, 0, 0}); }

bool SimInputHold::page_gone() { return deliver_always({HoldEventKind::kPageGone}); }

bool SimInputHold::page_silent(std::chrono::milliseconds silent_for) {
  HoldEvent event{HoldEventKind::kPageSilent};
  event.silent_for = silent_for;
  return deliver_always(event);
}

bool SimInputHold::curtain_expired() { return deliver_always({HoldEventKind::kCurtainExpired}); }

}  // namespace kivo::platform::sim
