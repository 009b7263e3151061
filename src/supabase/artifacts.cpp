/*
 * Builds the query and the row for the artifacts table and passes them, or an object's path and
 * content, to the shared REST helpers and the client's storage calls. A file's object and its row
 * are handled by separate calls, so storing an output takes both upload_artifact and
 * insert_output_artifact.
 */
#include "supabase/artifacts.hpp"

#include "supabase/percent_encoding.hpp"
#include "supabase/rest.hpp"

namespace korvane {

namespace {

constexpr const char* kArtifactsTable = "job_artifacts";

}  // namespace

std::string input_artifacts_query(std::string_view job_id) {
  // The id is encoded so that a character such as '&' in it cannot start another query parameter.
  return "select=name,storage_path&job_id=eq." + encode_query_value(job_id) + "&kind=eq.input&order=created_at.asc";
}

Json output_artifact_row(const OutputArtifact& a) {
  // The fixed kind "output" keeps these rows out of input_artifacts_query, which asks for "input"
  // only.
  return Json{{"job_id", a.job_id},          {"kind", "output"},          {"name", a.name},
              {"storage_path", a.storage_path}, {"mime_type", a.media_type}, {"size_bytes", a.size}};
}

Task<Result<std::vector<InputArtifact>>> select_input_artifacts(SupabaseClient& client, std::string job_id) {
  co_return co_await rest::select<std::vector<InputArtifact>>(client, kArtifactsTable, input_artifacts_query(job_id),
                                                              &parse_input_artifacts, &input_artifacts_from_value);
}

Task<Status> download_artifact(SupabaseClient& client, std::string storage_path, std::shared_ptr<HttpBodySink> sink) {
  co_return co_await client.download_to(kArtifactsBucket, std::move(storage_path), std::move(sink));
}

Task<Status> upload_artifact(SupabaseClient& client, std::string storage_path, std::string media_type,
                             std::string content) {
  co_return co_await client.upload(kArtifactsBucket, std::move(storage_path), std::move(media_type),
                                   std::move(content));
}

Task<Status> insert_output_artifact(SupabaseClient& client, OutputArtifact artifact) {
  co_return co_await rest::insert(client, kArtifactsTable, output_artifact_row(artifact));
}

}  // namespace korvane
