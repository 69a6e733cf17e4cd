/*
 * Puts text or an image on the desktop clipboard and wraps a device-independent bitmap as a bitmap
 * file for the image case. The public setters do their work on the main thread, directly or
 * through the queue, and return that work's result. An offered image lives in a heap object that
 * GTK hands back to the callbacks here, first to serve requests and finally to free it. A
 * successful set marks the contents as owned, and the store at exit acts only on that mark.
 */
#include "platform/gtk/clipboard.hpp"

#include <gtk/gtk.h>

#include <cstring>
#include <memory>
#include <variant>

#include "platform/gtk/messages.hpp"

namespace kivo::platform::gtk {
namespace {

constexpr std::size_t kFileHeaderSize = 14;
constexpr std::uint32_t kBitFields = 3;

// Builds the value from little-endian bytes, so neither alignment nor host byte order matters: 28
// 00 00 00 reads as 40. The caller must have checked that four bytes exist at the offset.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
         std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// These numbers tie the entries of kTargets to image_get, which receives the matching one as its
// info argument.
enum Target : guint { kPng = 1, kBmp = 2 };

struct ImageData {
  std::vector<std::uint8_t> png;
  std::vector<std::uint8_t> bmp;
};

// GTK calls this for each request, so the bytes must stay unchanged until image_clear. The 8
// declares the data as single bytes, which GTK copies into the selection.
void image_get(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  const auto* image = static_cast<const ImageData*>(data);
  const std::vector<std::uint8_t>& bytes = info == kPng ? image->png : image->bmp;
  gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8, bytes.data(),
                         static_cast<gint>(bytes.size()));
}

void image_clear(GtkClipboard*, gpointer data) { delete static_cast<ImageData*>(data); }

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

}  // namespace

Result<std::vector<std::uint8_t>> bitmap_file_from_dib(std::span<const std::uint8_t> dib) {
  // The fields read below end at byte 36, so this check has to come before any read.
  if (dib.size() < 40) return fail(std::string(kClipboardBadBitmap));
  const std::uint32_t header_size = read_u32(dib, 0);
  if (header_size < 40 || header_size > dib.size()) return fail(std::string(kClipboardBadBitmap));
  const std::uint32_t compression = read_u32(dib, 16);
  const std::uint32_t colours_used = read_u32(dib, 32);
  // A plain 40-byte header is followed by its three bit-field masks; later
  // headers carry them inside.
  std::uint64_t pixels_at = header_size;
  // With a 40-byte header, masks and no palette, the pixels start at 52 in the bitmap and at 66 in
  // the file.
  if (compression == kBitFields && header_size == 40) pixels_at += 12;
  // The sum is 64-bit because a huge palette count times four would wrap in 32 bits and slip past
  // the size check below.
  pixels_at += std::uint64_t{colours_used} * 4;
  const std::uint64_t file_size = kFileHeaderSize + dib.size();
  if (pixels_at > dib.size() || file_size > UINT32_MAX) {
    return fail(std::string(kClipboardBadBitmap));
  }
  std::vector<std::uint8_t> out;
  out.reserve(file_size);
  out.push_back('B');
  out.push_back('M');
  put_u32(out, static_cast<std::uint32_t>(file_size));
  // Two reserved fields, written as zero, complete the 14-byte header: 2 + 4 + 2 + 2 + 4.
  put_u16(out, 0);
  put_u16(out, 0);
  put_u32(out, static_cast<std::uint32_t>(kFileHeaderSize + pixels_at));
  out.insert(out.end(), dib.begin(), dib.end());
  return out;
}

Status GtkClipboardService::set_text(const std::string& text) {
  // GTK's clipboard lives on the main thread.
  if (queue_.is_main_thread()) return set_text_now(text);
  // The lambda holds its own copy of the text. An error in the result can come from the queue or
  // from set_text_now; both reach the caller the same way.
  auto done = queue_.call<std::monostate>([this, text]() -> Result<std::monostate> {
    auto status = set_text_now(text);
    if (!status) return std::unexpected(status.error());
    return std::monostate{};
  });
  if (!done) return std::unexpected(done.error());
  return ok();
}

Status GtkClipboardService::set_image(const ClipboardImage& image) {
  // GTK's clipboard lives on the main thread.
  if (queue_.is_main_thread()) return set_image_now(image);
  auto done = queue_.call<std::monostate>([this, image]() -> Result<std::monostate> {
    auto status = set_image_now(image);
    if (!status) return std::unexpected(status.error());
    return std::monostate{};
  });
  if (!done) return std::unexpected(done.error());
  return ok();
}

Status GtkClipboardService::set_text_now(const std::string& text) {
  GtkClipboard* board = clipboard();
  if (!board) return fail(std::string(kClipboardUnavailable));
  // With an explicit length, a NUL byte inside the text also fails validation, so such text is
  // refused.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return fail(std::string(kClipboardRefused));
  }
  gtk_clipboard_set_text(board, text.data(), static_cast<gint>(text.size()));
  // A null list marks every offered text target as storable.
  gtk_clipboard_set_can_store(board, nullptr, 0);
  owns_contents_ = true;
  return ok();
}

Status GtkClipboardService::set_image_now(const ClipboardImage& image) {
  GtkClipboard* board = clipboard();
  if (!board) return fail(std::string(kClipboardUnavailable));
  // The conversion runs before the clipboard is touched, so a bad bitmap leaves the earlier
  // contents in place.
  auto bmp = bitmap_file_from_dib(image.dib_v5);
  if (!bmp) return std::unexpected(bmp.error());
  auto data = std::make_unique<ImageData>(ImageData{image.png, std::move(*bmp)});
  static const GtkTargetEntry kTargets[] = {
      {const_cast<gchar*>("image/png"), 0, kPng},
      {const_cast<gchar*>("image/bmp"), 0, kBmp},
  };
  // On success GTK owns the data and frees it through image_clear once
  // another owner takes the clipboard.
  if (!gtk_clipboard_set_with_data(board, kTargets, G_N_ELEMENTS(kTargets), image_get, image_clear,
                                   data.get())) {
    return fail(std::string(kClipboardRefused));
  }
  // Gives up ownership without freeing. On the refusal path above, the unique_ptr still holds the
  // data and frees it.
  data.release();
  gtk_clipboard_set_can_store(board, kTargets, G_N_ELEMENTS(kTargets));
  owns_contents_ = true;
  return ok();
}

void GtkClipboardService::store_on_exit() {
  if (!owns_contents_) return;
  // Cleared first, so a second call does nothing until something new is set.
  owns_contents_ = false;
  GtkClipboard* board = clipboard();
  if (!board) return;
  gtk_clipboard_store(board);
  // Still ours (no other program took the clipboard since): release it now,
  // which frees the offered data; a clipboard manager has its copy by now.
  if (gdk_selection_owner_get(GDK_SELECTION_CLIPBOARD)) gtk_clipboard_clear(board);
}

}  // namespace kivo::platform::gtk
