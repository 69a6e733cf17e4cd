#pragma once
// The curtains of a Wayland desktop: one surface on every output, above
// every window, which catches the pointer and the keyboard. Wayland tells a
// program where the pointer is only on its own surfaces, and a program
// cannot grab the input: the curtains are both the way to learn which
// output the user means (the first one the pointer enters) and the input
// hold (every press, move, release and Esc lands on them; while a button is
// down the pointer stays with the surface it went down on).
//
// The curtains go up transparent, before the desktop's picture is taken, so
// a drag begun while the picture is still coming is caught; the picture is
// painted into them when it arrives, under the overlay's tint.
//
// Where the compositor offers the layer shell (wlroots, KWin) each curtain
// is an OVERLAY layer surface anchored to every edge, with no exclusive zone
// and the keyboard exclusively, so it covers full-screen windows too. On
// sway such curtains wait parked between captures: on the BACKGROUND layer,
// transparent, taking no input, mapped already, so the key turns each into
// the curtain with one commit of its new state instead of a new surface
// made, realized, configured and drawn first, with a frame of the
// compositor's to wait for (a drag begun early lands on it sooner). Below
// every window it leaves the compositor's scan-out of full-screen windows
// alone; its cost is one transparent buffer of its output's size. The ones
// not chosen park at once; the chosen one goes when lowered (sway gives the
// window under it the pointer then) and a new one is parked after.
//
// Where there is no layer shell (GNOME) each curtain is a full-screen window
// on its output, which goes full screen only with its picture (see raise):
// there a drag begun before the picture is in is not caught.
//
// Main thread only, except where a function says otherwise.

#include <gtk/gtk.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/input_hold.hpp"
#include "platform/screen_capture.hpp"
#include "platform/wayland/output_crop.hpp"

struct wl_callback;

namespace kivo::platform::wayland {

// The outputs as GDK knows them now, in GDK's order.
std::vector<OutputGeometry> current_layout();

// An output's picture ready to paint on its curtain (physical pixels, the
// output's scale as device scale); null for none.
using CurtainPicture = std::shared_ptr<cairo_surface_t>;
// Any thread: the image is copied into a surface of its own.
CurtainPicture curtain_picture(const RgbaImage& image, double scale);

class WaylandCurtains {
 public:
  WaylandCurtains();
  ~WaylandCurtains();
  WaylandCurtains(const WaylandCurtains&) = delete;
  WaylandCurtains& operator=(const WaylandCurtains&) = delete;

  // Every pointer event and Esc on a curtain, in physical pixels of the
  // desktop (see monitor_of); the first event on a curtain is its entering.
  void set_input(std::function<void(const HoldEvent&)> input) { input_ = std::move(input); }
  // The first curtain the pointer enters, by its output's index.
  void set_entered(std::function<void(std::size_t output)> entered) {
    entered_ = std::move(entered);
  }
  // A curtain got the keyboard focus.
  void set_focused(std::function<void()> focused) { focused_ = std::move(focused); }
  // The compositor has taken every curtain up (or the one the pointer
  // entered): from then on it puts the input on them. Once a raising.
  void set_mapped(std::function<void()> mapped) { mapped_ = std::move(mapped); }
  // A curtain has painted its picture for the first time.
  void set_drawn(std::function<void()> drawn) { drawn_ = std::move(drawn); }

  // Maps a transparent curtain on every output, when none are up. Returns
  // the layout the curtains were laid on.
  const std::vector<OutputGeometry>& raise();
  bool up() const;
  // Whether the compositor has taken the curtains up (see set_mapped).
  bool mapped() const;
  // Once the curtains are mapped: has the compositor find the surface under
  // the pointer anew, so that a pointer that has not moved since the key is
  // the curtain's (a parked curtain turned into one is no new map, which is
  // when sway looks by itself). Any thread; it waits for sway's answer.
  // False where the compositor cannot be asked.
  bool refind_pointer() const;
  // Whether the curtains wait parked between captures (sway).
  bool parked_between() const { return parkable_; }
  // Whether the curtains are full-screen windows (no layer shell): such a
  // window has the focus only once the desktop gave it.
  bool windows() const { return windows_; }
  // Counts the raisings: which curtains are up.
  std::uint64_t generation() const { return generation_; }
  const std::vector<OutputGeometry>& layout() const { return layout_; }
  // Whether a mouse button is down on a curtain (the pointer stays there).
  bool button_down() const { return buttons_ != 0; }

  // Paints each output's picture (index as in the layout) under the tint;
  // a curtain whose picture is null stays as it is.
  void show_pictures(const std::vector<CurtainPicture>& pictures, Tint tint);
  // Only this output keeps its curtain.
  void keep_only(std::size_t output);
  std::optional<std::size_t> chosen() const { return chosen_; }
  // The selection on the chosen curtain (none: the plain tinted picture).
  void draw_selection(const std::optional<CurtainSelection>& selection);
  // Takes every curtain away.
  void lower();

  // The chosen curtain's picture without its tint, at its physical size, or
  // null when there is none (the caller owns it).
  cairo_surface_t* copy_picture() const;
  Tint tint() const { return tint_; }

 private:
  struct Curtain;
  std::unique_ptr<Curtain> make_curtain(std::size_t output, bool parked);
  // Parks a new curtain, or turns a parked one into a curtain, by its layer
  // surface's state.
  static void set_parked(Curtain& curtain, bool parked);
  // Puts parked curtains on every output of the layout, where they can be.
  void park_all();
  static void on_monitors_changed(GdkDisplay* display, GdkMonitor* monitor, gpointer data);
  static gboolean on_park_idle(gpointer data);
  static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data);
  static gboolean on_event(GtkWidget* widget, GdkEvent* event, gpointer data);
  static gboolean on_focus(GtkWidget* widget, GdkEvent* event, gpointer data);
  static void on_after_paint(GdkFrameClock* clock, gpointer data);
  static void on_mapped_sync(void* data, wl_callback* callback, std::uint32_t);
  // A curtain's first frame as one has gone to the compositor.
  static void curtain_committed(Curtain& curtain);
  // Once a raising: the compositor has the curtains (see set_mapped).
  void tell_mapped();
  // Whether every curtain up has handed the compositor its first frame.
  bool all_committed() const;
  void handle(Curtain& curtain, GdkEvent* event);

  std::vector<OutputGeometry> layout_;
  double position_scale_ = 1.0;
  std::vector<std::unique_ptr<Curtain>> curtains_;  // up and parked alike
  // Whether the layer shell can move a mapped surface between layers.
  bool parkable_ = false;
  std::string sway_socket_;  // SWAYSOCK: parking is for sway, which can find the pointer anew
  guint park_idle_ = 0;
  gulong monitor_added_ = 0;
  gulong monitor_removed_ = 0;
  std::optional<std::size_t> chosen_;
  std::optional<CurtainSelection> selection_;
  Tint tint_{};
  std::uint32_t buttons_ = 0;
  std::uint64_t generation_ = 0;
  std::function<void(const HoldEvent&)> input_;
  std::function<void(std::size_t)> entered_;
  std::function<void()> focused_;
  std::function<void()> mapped_;
  std::function<void()> drawn_;
  bool windows_ = false;
  // The compositor's answer that it has taken the curtains' first frames.
  wl_callback* mapped_sync_ = nullptr;
  std::uint64_t mapped_sync_generation_ = 0;
  std::uint64_t told_mapped_ = 0;  // the raising whose mapping was told
};

}  // namespace kivo::platform::wayland
