/*
 * Looks up embedded page files by key and unpacks them. A lookup scans the entries in table order,
 * takes the first one whose key matches exactly, and passes its stored stream to the Brotli
 * decoder. A missing key and an undecodable stream give the caller the same empty result.
 */
#include "config/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace kivo::config {
namespace {

// Frees the decoder on every return path of decode_brotli, the failures included.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
using DecoderPtr = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_brotli(std::span<const std::uint8_t> stream) {
  DecoderPtr decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  // Page files compress three- to tenfold; start there and double when the decoder asks.
  std::vector<std::uint8_t> out(std::max<std::size_t>(stream.size() * 4, 4096));
  const std::uint8_t* next_in = stream.data();
  std::size_t available_in = stream.size();
  std::size_t written = 0;
  for (;;) {
    // Recomputed on each pass because the resize below may move the buffer; next_in and
    // available_in carry the input position over.
    std::uint8_t* next_out = out.data() + written;
    std::size_t available_out = out.size() - written;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    written = out.size() - available_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return std::nullopt;  // bytes after the end of the stream
        out.resize(written);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // A 500-byte stream starts with 4096 bytes of room, then gets 8192, 16384 and so on.
        out.resize(out.size() * 2);
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated stream
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
  const auto it = std::ranges::find(entries_, key, &EmbeddedAsset::key);
  if (it == entries_.end()) return std::nullopt;
  return decode_brotli(it->stored);
}

std::span<const std::string_view> AssetTable::hashes_for_document(
    std::string_view /*document_key*/) const {
  return script_hashes_;
}

}  // namespace kivo::config
