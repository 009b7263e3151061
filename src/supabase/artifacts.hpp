// The backend's job artifacts: a job's files, each a row of job_artifacts
// (its name, kind and where it lies) and an object in the job-artifacts
// storage bucket. Inputs are listed and downloaded; outputs uploaded and
// recorded. Each function is one request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"
#include "supabase/client.hpp"
#include "supabase/records.hpp"
#include "util/async/async.hpp"
#include "util/json/json.hpp"
#include "util/result.hpp"

namespace korvane {

inline constexpr const char* kArtifactsBucket = "job-artifacts";

// One uploaded output file, as recorded.
struct OutputArtifact {
  std::string job_id;
  std::string name;  // relative to the job's outputs folder
  std::string storage_path;
  std::string media_type;
  std::uint64_t size = 0;
};

// "select=name,storage_path&job_id=eq.{}&kind=eq.input&order=created_at.asc"
std::string input_artifacts_query(std::string_view job_id);
// The job_artifacts row of an output.
Json output_artifact_row(const OutputArtifact& artifact);

// The job's input files, oldest first.
Task<Result<std::vector<InputArtifact>>> select_input_artifacts(SupabaseClient& client, std::string job_id);
// An artifact's object streamed to `sink` (SupabaseClient::download_to).
Task<Status> download_artifact(SupabaseClient& client, std::string storage_path, std::shared_ptr<HttpBodySink> sink);
// A new object at `storage_path`, never replacing one (SupabaseClient::upload).
Task<Status> upload_artifact(SupabaseClient& client, std::string storage_path, std::string media_type,
                             std::string content);
Task<Status> insert_output_artifact(SupabaseClient& client, OutputArtifact artifact);

}  // namespace korvane
