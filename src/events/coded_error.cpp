/*
 * Builds the errors for known job failures and picks the text a failed job reports. The specific
 * builders all go through coded_error, whose CodedError payload job_failure_text later looks for.
 */
#include "events/coded_error.hpp"

namespace korvane {

Error coded_error(std::string code, std::string message, Json params) {
  // Copied first because the payload below takes the original by move.
  std::string shown = message;
  return Error::typed(std::move(shown), CodedError{std::move(code), std::move(message), std::move(params)});
}

Error archive_unreadable_error(const std::string& archive_name, const Error& cause) {
  // The cause is written into the message because job_failure_text returns only that message for a
  // coded error.
  return coded_error(error_code::kArchiveUnreadable, "Could not unpack " + archive_name + ": " + cause.one_line(),
                     Json{{"name", archive_name}});
}

Error no_dxf_inputs_error() {
  return coded_error(error_code::kNoDxfInputs, "No DXF drawings were found in the uploaded files.");
}

Error freecad_unavailable_error() {
  return coded_error(error_code::kFreecadUnavailable, "FreeCAD could not be started on the worker.");
}

Error no_step_output_error() {
  return coded_error(error_code::kNoStepOutput, "The agent finished without producing a STEP model.");
}

std::string job_failure_text(const Error& error) {
  if (const auto* coded = error.find<CodedError>()) return coded->message;
  return error.one_line();
}

}  // namespace korvane
