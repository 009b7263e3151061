// Failures of a built-in job that its owner must be able to tell apart carry
// a machine-readable code. The error's own message is the coded message, so a
// failed job shows that text alone instead of the whole chain.
#pragma once

#include <string>

#include "util/error.hpp"
#include "util/json/json.hpp"

namespace korvane {

// The payload that marks a coded failure; found with Error::find<CodedError>()
// also under added context texts.
struct CodedError {
  std::string code;
  std::string message;
  Json params = Json::object();  // becomes the error event's data, with "code" added
};

namespace error_code {
inline constexpr const char* kArchiveUnreadable = "archive_unreadable";
inline constexpr const char* kNoDxfInputs = "no_dxf_inputs";
inline constexpr const char* kFreecadUnavailable = "freecad_unavailable";
inline constexpr const char* kNoStepOutput = "no_step_output";
}  // namespace error_code

Error coded_error(std::string code, std::string message, Json params = Json::object());

// "Could not unpack {}: {:#}" with the archive's file name and the whole chain
// of the unpacking failure.
Error archive_unreadable_error(const std::string& archive_name, const Error& cause);
Error no_dxf_inputs_error();
Error freecad_unavailable_error();
Error no_step_output_error();

// The text a failed job reports: a coded failure's message alone, else the
// whole chain on one line.
std::string job_failure_text(const Error& error);

}  // namespace korvane
