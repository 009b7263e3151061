#include "runner/output_upload.hpp"

#include <cstdint>

#include "events/job_event_log.hpp"
#include "events/job_event.hpp"
#include "platform/regular_file.hpp"
#include "platform/regular_file_pool.hpp"
#include "util/log_targets.hpp"
#include "runner/workspace_files.hpp"
#include "supabase/artifacts.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace korvane {

namespace {

struct MediaType {
  std::string_view extension;  // lower case
  std::string_view type;
};

// The file kinds a CAD job produces or ships with its results.
constexpr MediaType kMediaTypes[] = {
    {"7z", "application/x-7z-compressed"},
    {"csv", "text/csv"},
    {"dwg", "image/vnd.dwg"},
    {"dxf", "image/vnd.dxf"},
    {"fcstd", "application/x-extension-fcstd"},
    {"gif", "image/gif"},
    {"glb", "model/gltf-binary"},
    {"gltf", "model/gltf+json"},
    {"gz", "application/gzip"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"iges", "model/iges"},
    {"igs", "model/iges"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"json", "application/json"},
    {"log", "text/plain"},
    {"md", "text/markdown"},
    {"obj", "model/obj"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"py", "text/x-python"},
    {"step", "model/step"},
    {"stl", "model/stl"},
    {"stp", "model/step"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"txt", "text/plain"},
    {"webp", "image/webp"},
    {"xml", "text/xml"},
    {"zip", "application/zip"},
};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// FIFOs, sockets and devices are never uploaded: a FIFO would wait for a
// writer for ever, and none of them holds a result. The entry is named as it
// lies in the workspace, "outputs/..." for a job.
void warn_not_uploaded(const std::string& job_id, const std::filesystem::path& outputs, const std::string& relative,
                       const std::string& kind) {
  const std::string shown = path_text(outputs.filename()) + "/" + relative;
  log::warn(kRunnerTarget, "skipping " + shown + ": not a regular file (" + kind + ")", {{"job", job_id}});
}

std::string_view last_component(std::string_view relative_name) {
  auto slash = relative_name.rfind('/');
  return slash == std::string_view::npos ? relative_name : relative_name.substr(slash + 1);
}

}  // namespace

std::string mime_from_path(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return kDefaultMediaType;
  std::string_view ext = file_name.substr(dot + 1);
  if (ext.empty() || !is_valid_utf8(ext)) return kDefaultMediaType;
  std::string lower = ascii_lower(ext);
  for (const MediaType& m : kMediaTypes)
    if (m.extension == lower) return std::string(m.type);
  return kDefaultMediaType;
}

std::string output_object_path(std::string_view job_id, std::string_view uuid, std::string_view relative_name) {
  return std::string(job_id) + "/output/" + std::string(uuid) + "-" + storage_file_name(last_component(relative_name));
}

Result<std::optional<OpenedFolder>> open_job_outputs(const std::filesystem::path& outputs, const std::string& job_id) {
  Result<OpenedFolder> opened = open_folder(outputs, FinalLink::Refuse);
  if (opened) return std::optional<OpenedFolder>(std::move(opened).value());
  const NotAFolder* other = opened.error().find<NotAFolder>();
  if (!other) return std::move(opened).error();
  log::warn(kRunnerTarget,
            "no outputs: " + path_text(outputs.filename()) + " is not a folder of the workspace (" + other->kind + ")",
            {{"job", job_id}});
  return std::optional<OpenedFolder>();
}

Task<Result<size_t>> upload_outputs(SupabaseClient& client, const std::string& job_id, const OpenedFolder& outputs,
                                    JobEventLog& events, size_t max_files) {
  KV_CO_TRY(Listing listing, list_files(outputs));
  for (const SkippedEntry& entry : listing.skipped) warn_not_uploaded(job_id, outputs.path, entry.relative, entry.kind);

  size_t uploaded = 0;
  for (const ListingEntry& entry : listing.files) {
    if (uploaded == max_files) {
      log::warn(kRunnerTarget, "more than " + std::to_string(max_files) + " output files; skipping the rest");
      break;
    }
    // What the agent started may still change `outputs` after the listing:
    // what is found to be no regular file once opened is passed over like
    // those above, and no folder on the way is taken through a link.
    Result<FileContent> read = co_await read_regular_file_below(outputs.fd.get(), entry.below, kMaxOutputFileBytes);
    if (!read.ok()) {
      const NotRegularFile* special = read.error().find<NotRegularFile>();
      if (!special) co_return std::move(read).error();
      warn_not_uploaded(job_id, outputs.path, entry.relative, special->kind);
      continue;
    }
    if (!read->content) {
      // Written on its own, whatever the job's recording says: the owner
      // must learn that a result is missing. Its failure is not the job's.
      Status reported = co_await events.write_alone(output_too_large_event(entry.relative));
      (void)reported;
      continue;
    }
    std::string media_type = mime_from_path(last_component(entry.relative));
    std::string object_path = output_object_path(job_id, new_uuid_v4(), entry.relative);
    Status sent = co_await upload_artifact(client, object_path, media_type, std::move(*read->content));
    if (!sent.ok()) co_return std::move(sent).error().context("upload output " + entry.relative);
    OutputArtifact artifact{job_id, entry.relative, std::move(object_path), std::move(media_type), read->size};
    KV_CO_CHECK(co_await insert_output_artifact(client, std::move(artifact)));
    ++uploaded;
  }

  if (uploaded > 0) {
    co_await events.record(outputs_uploaded_event(uploaded));
  }
  co_return uploaded;
}

}  // namespace korvane
