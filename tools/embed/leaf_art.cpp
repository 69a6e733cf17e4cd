#include "leaf_art.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string_view>

namespace kivo::tools {
namespace {

// The leaf lies on the diagonal: its base near the lower left, its tip at the upper right,
// with a short stem running on towards the lower-left corner. Coordinates are fractions of
// the square, y pointing down.
constexpr double kBaseX = 0.30;
constexpr double kBaseY = 0.70;
constexpr double kTipX = 0.90;
constexpr double kTipY = 0.10;
constexpr double kHalfWidth = 0.31;  // widest half-width, as a fraction of the leaf length
constexpr double kBend = -0.035;     // the midline bows towards the upper left
constexpr double kStemEndX = 0.10;
constexpr double kStemEndY = 0.90;
constexpr double kStemRadius = 0.030;
constexpr double kVeinHalfWidth = 0.010;  // the midrib, cut out of the leaf on large sizes
constexpr double kVeinEnd = 0.78;         // fraction of the leaf length the midrib reaches

struct Frame {
  double ux, uy;  // along the leaf, base to tip
  double nx, ny;  // across it
  double length;
};

Frame leaf_frame() {
  const double dx = kTipX - kBaseX;
  const double dy = kTipY - kBaseY;
  const double length = std::hypot(dx, dy);
  return Frame{dx / length, dy / length, -dy / length, dx / length, length};
}

// Half-width profile: a rounded base (square-root rise) and a pointed tip (linear fall),
// scaled so that its widest point is kHalfWidth.
double half_width(double s) {
  if (s <= 0.0 || s >= 1.0) return 0.0;
  constexpr double kPeak = 0.3849001794597505;  // max of sqrt(s)(1-s), at s = 1/3
  return kHalfWidth * std::sqrt(s) * (1.0 - s) / kPeak;
}

double midline(double s) { return kBend * std::sin(std::numbers::pi * s); }

bool inside_stem(double px, double py) {
  // A round-capped segment from the base to the stem's end.
  const double sx = kStemEndX - kBaseX;
  const double sy = kStemEndY - kBaseY;
  const double along = std::clamp((px * sx + py * sy) / (sx * sx + sy * sy), 0.0, 1.0);
  return std::hypot(px - along * sx, py - along * sy) <= kStemRadius;
}

bool inside_leaf(double x, double y, const Frame& f, bool with_vein) {
  const double px = x - kBaseX;
  const double py = y - kBaseY;
  if (inside_stem(px, py)) return true;
  const double s = (px * f.ux + py * f.uy) / f.length;
  const double t = (px * f.nx + py * f.ny) / f.length;
  const double offset = t - midline(s);
  if (with_vein && s > 0.0 && s < kVeinEnd) {
    // The midrib leaves the stem at full width and narrows towards its end, where it fades
    // into the blade.
    const double taper = 1.0 - 0.7 * s / kVeinEnd;
    if (std::abs(offset) * f.length < kVeinHalfWidth * taper) return false;
  }
  return std::abs(offset) <= half_width(s);
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_chunk(std::vector<std::uint8_t>& out, std::string_view type,
               std::span<const std::uint8_t> data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t type_at = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  const uLong crc = crc32(0L, out.data() + type_at, static_cast<uInt>(out.size() - type_at));
  put_u32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

std::vector<std::uint8_t> render_leaf_rgba(std::uint32_t size) {
  const Frame frame = leaf_frame();
  // Small icons get more samples per pixel so their edges stay smooth; the midrib only reads
  // where it is several pixels wide.
  const int samples = size <= 64 ? 16 : 4;
  const bool with_vein = size >= 128;
  std::vector<std::uint8_t> rgba(std::size_t{size} * size * 4, 0);
  for (std::uint32_t row = 0; row < size; ++row) {
    for (std::uint32_t col = 0; col < size; ++col) {
      int hits = 0;
      for (int sy = 0; sy < samples; ++sy) {
        for (int sx = 0; sx < samples; ++sx) {
          const double x = (col + (sx + 0.5) / samples) / size;
          const double y = (row + (sy + 0.5) / samples) / size;
          if (inside_leaf(x, y, frame, with_vein)) ++hits;
        }
      }
      if (hits == 0) continue;
      const int total = samples * samples;
      const auto alpha = static_cast<std::uint8_t>((hits * 255 + total / 2) / total);
      std::uint8_t* pixel = &rgba[(std::size_t{row} * size + col) * 4];
      pixel[0] = kLeafRed;
      pixel[1] = kLeafGreen;
      pixel[2] = kLeafBlue;
      pixel[3] = alpha;
    }
  }
  return rgba;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png_rgba(
    std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  const std::size_t stride = std::size_t{width} * 4;
  if (rgba.size() != stride * height) return std::unexpected("pixel buffer size mismatch");

  // Each row starts with its filter byte; "none" keeps the writer trivial and the flat fill
  // compresses well anyway.
  std::vector<std::uint8_t> raw;
  raw.reserve((stride + 1) * height);
  for (std::uint32_t row = 0; row < height; ++row) {
    raw.push_back(0);
    const auto begin = rgba.begin() + static_cast<std::ptrdiff_t>(row * stride);
    raw.insert(raw.end(), begin, begin + static_cast<std::ptrdiff_t>(stride));
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> packed(packed_size);
  if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()),
                Z_BEST_COMPRESSION) != Z_OK) {
    return std::unexpected("zlib compression failed");
  }
  packed.resize(packed_size);

  std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> header;
  put_u32(header, width);
  put_u32(header, height);
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, adaptive, no interlace
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", {});
  return png;
}

}  // namespace kivo::tools
