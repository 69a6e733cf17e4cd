#pragma once
// The screen curtain: a plain override-redirect X window over one monitor
// whose background is a frozen, tinted copy of that monitor. The X server
// paints a window's background the moment the window is mapped, so the user
// sees the frozen picture before any GTK or web view has drawn a pixel; the
// overlay window is mapped above it later and takes over.
//
// The copy and the tint happen inside the server (XCopyArea from the root,
// RENDER for the tint): no pixel crosses the connection on the way to the
// screen. The undimmed copy is the window's background, the tint is drawn
// on the window once it is mapped: one screen-sized pixmap, the least new
// memory the server must take on before the first frame. The copy stays
// until the curtain goes, so the capture file is read from exactly the
// picture the curtain shows.

#include <cstdint>
#include <optional>
#include <utility>

#include "platform/screen_capture.hpp"
#include "platform/x11/x11.hpp"

namespace kivo::platform::x11 {

// An X pixmap freed with its owner.
class XPixmapHandle {
 public:
  XPixmapHandle() = default;
  XPixmapHandle(Display* display, Pixmap pixmap) : display_(display), pixmap_(pixmap) {}
  ~XPixmapHandle() { reset(); }
  XPixmapHandle(XPixmapHandle&& other) noexcept { *this = std::move(other); }
  XPixmapHandle& operator=(XPixmapHandle&& other) noexcept;
  XPixmapHandle(const XPixmapHandle&) = delete;
  XPixmapHandle& operator=(const XPixmapHandle&) = delete;

  Pixmap get() const { return pixmap_; }
  explicit operator bool() const { return pixmap_ != 0; }
  void reset();

 private:
  Display* display_ = nullptr;
  Pixmap pixmap_ = 0;
};

class XCurtain {
 public:
  explicit XCurtain(Display* display) : display_(display) {}
  ~XCurtain() { lower(); }
  XCurtain(const XCurtain&) = delete;
  XCurtain& operator=(const XCurtain&) = delete;

  // Copies what the monitor rectangle shows now (every window included) and
  // covers the rectangle with that copy under the tint. Returns the undimmed
  // copy (see picture()), or 0 when the server cannot do it (no RENDER, an X
  // error); nothing is shown then.
  Pixmap raise(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
               Tint tint);

  // Unmaps and destroys the curtain window (its picture goes with it).
  void lower();

  // Draws the selection over the picture as the overlay page draws its own
  // (none: the plain tinted picture). Only what changed since the last
  // drawing is repainted, each piece composed off the screen and copied in
  // one step, so nothing flickers. Nothing happens while no curtain is up.
  void draw_selection(const std::optional<CurtainSelection>& selection);
  // Paints the whole curtain again (the tinted picture and the selection on
  // it): a window mapped over it uncovers it, and the server repaints what it
  // uncovers from the background, which is the picture without its tint.
  void repaint();

  bool up() const { return window_ != 0; }
  // The undimmed picture under the curtain's tint (a pixmap of the root's
  // depth and the size of the monitor) while it is up, else 0. Other
  // connections may copy from it until lower().
  Pixmap picture() const { return picture_.get(); }
  Tint tint() const { return tint_; }

 private:
  void release_surfaces();

  Display* display_;
  ::Window window_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  XPixmapHandle picture_;
  Tint tint_{};
  // For drawing the selection: the window and the picture as cairo surfaces
  // (made at the first drawing), and what the window shows now.
  cairo_surface_t* window_surface_ = nullptr;
  cairo_surface_t* picture_surface_ = nullptr;
  std::optional<CurtainSelection> drawn_;
};

}  // namespace kivo::platform::x11
