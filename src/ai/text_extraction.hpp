#pragma once
// The text-extraction road of extract_text after the shell has read the
// current image's path: the request id checked and registered, the screenshot
// sent with the fixed instruction, and the recognised text returned trimmed.
// Every failure, cancellation included, is an AiError with a kind.

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "ai/ai_error.hpp"
#include "ai/ai_services.hpp"

namespace kivo::ai {

// {"image": {"dataUrl"}, "prompt"}.
nlohmann::json build_ocr_body(std::string_view data_url);

std::expected<std::string, AiError> run_text_extraction(const AiServices& state,
                                                        const std::filesystem::path& image_path,
                                                        std::string_view request_id);

// Between registration and unregistration: the text, or a StepFailure.
std::expected<std::string, StepFailure> recognise_text(const AiServices& state,
                                                       const std::filesystem::path& image_path,
                                                       const std::string& request_id,
                                                       std::stop_token token);

}  // namespace kivo::ai
