#include "runner/workspace_setup.hpp"

#include <set>
#include <system_error>

#include "events/job_event_log.hpp"
#include "platform/regular_file_pool.hpp"
#include "runner/workspace_files.hpp"
#include "util/blocking_fs.hpp"
#include "util/text.hpp"

namespace korvane {

namespace fs = std::filesystem;

Task<Result<JobWorkspace>> prepare_workspace(fs::path workspace) {
  JobWorkspace ws{workspace / "inputs", workspace / "outputs", {}};

  std::error_code ec;
  if (fs::exists(workspace, ec) && !ec) {
    // What cannot be removed stays; the run goes on over it.
    Status removed = co_await remove_tree(workspace);
    (void)removed;
  }
  // The system's message alone ("Read-only file system") would not say
  // which disk refused.
  const std::string shown = path_text(workspace);
  const fs::path folders[] = {ws.inputs, ws.outputs};
  for (const fs::path& folder : folders) {
    Status made = co_await create_dirs(folder);
    if (!made.ok()) co_return std::move(made).error().context("create workspace " + shown);
  }

  ws.canonical = fs::canonical(workspace, ec);
  if (ec) co_return fs_error(ec).context("resolve workspace " + shown);
  co_return ws;
}

Task<Result<std::vector<std::string>>> download_inputs(SupabaseClient& client, const Job& job, fs::path inputs,
                                                       JobEventLog& events) {
  KV_CO_TRY(std::vector<InputArtifact> artifacts,
            co_await client.select<InputArtifact>("job_artifacts", input_artifacts_query(job.id)));

  std::vector<std::string> names;
  std::set<std::string> used;
  for (const InputArtifact& artifact : artifacts) {
    Result<std::string> content = co_await client.download(kArtifactsBucket, artifact.storage_path);
    if (!content.ok()) co_return std::move(content).error().context("download input " + artifact.name);
    // Named only once downloaded, so a failed download takes no name.
    std::string local = unique_name(safe_file_name(artifact.name), used);
    // The system's message alone ("File name too long") would not say which file.
    Status written = co_await write_file(inputs / local, std::move(content).value());
    if (!written.ok()) co_return std::move(written).error().context("write input " + local);
    names.push_back(std::move(local));
  }

  if (!names.empty()) {
    co_await events.record(inputs_downloaded_event(names));
  }
  co_return names;
}

}  // namespace korvane
