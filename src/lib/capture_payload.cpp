/*
 * Turns a file path into text by passing its native bytes through a lossy UTF-8 conversion.
 */
#include "lib/capture_payload.hpp"

#include "config/text_util.hpp"

namespace kivo::lib {

std::string path_as_text(const std::filesystem::path& path) {
  return config::utf8_lossy(path.native());
}

}  // namespace kivo::lib
