#include "shell/capture_payload.hpp"

#include "config/text_util.hpp"

namespace kivo::shell {

std::string path_as_text(const std::filesystem::path& path) {
  return config::utf8_lossy(path.native());
}

}  // namespace kivo::shell
