// GCC 12 pairs Asio's coroutine-frame allocator with the sized global
// delete in this file and warns although the frame's own operator delete
// is the one called.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "runner/workspace_setup.hpp"

#include <set>
#include <system_error>

#include "events/job_event_log.hpp"
#include "platform/http.hpp"
#include "platform/part_file.hpp"
#include "platform/regular_file_pool.hpp"
#include "runner/workspace_files.hpp"
#include "supabase/artifacts.hpp"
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

namespace {

// An input's body goes to a part file in `inputs` as it arrives, so the
// worker's memory does not grow with the size of an input. The pieces (at
// most libcurl's buffer, 16 KiB) are written on the event loop's thread into
// the page cache: a round trip to the blocking pool for each would cost more
// than the write.
class InputSink : public HttpBodySink {
 public:
  explicit InputSink(std::unique_ptr<PartFile> file) : file_(std::move(file)) {}
  Status write(std::string_view piece) override {
    Status put = file_->append(piece);
    if (!put.ok()) write_failed_ = true;
    return put;
  }
  bool write_failed() const { return write_failed_; }
  PartFile& file() { return *file_; }

 private:
  std::unique_ptr<PartFile> file_;
  bool write_failed_ = false;
};

Task<Result<std::shared_ptr<InputSink>>> open_input_sink(fs::path inputs) {
  return on_pool([inputs = std::move(inputs)]() -> Result<std::shared_ptr<InputSink>> {
    KV_TRY(std::unique_ptr<PartFile> file, PartFile::create(inputs));
    return std::make_shared<InputSink>(std::move(file));
  });
}

Task<Status> put_input_in_place(std::shared_ptr<InputSink> sink, fs::path path) {
  return on_pool([sink = std::move(sink), path = std::move(path)]() -> Status { return sink->file().put_in_place(path); });
}

Task<Status> discard_input(std::shared_ptr<InputSink> sink) {
  return on_pool([sink = std::move(sink)]() -> Status {
    sink->file().discard();
    return {};
  });
}

}  // namespace

Task<Result<std::vector<std::string>>> download_inputs(SupabaseClient& client, const Job& job, fs::path inputs,
                                                       JobEventLog& events) {
  KV_CO_TRY(std::vector<InputArtifact> artifacts, co_await select_input_artifacts(client, job.id));

  std::vector<std::string> names;
  std::set<std::string> used;
  for (const InputArtifact& artifact : artifacts) {
    // The system's message alone ("No space left on device") would not say
    // which file; a failed write ends the run, so the name it would have
    // taken is the one shown.
    auto write_context = [&] { return "write input " + unique_name(safe_file_name(artifact.name), used); };
    Result<std::shared_ptr<InputSink>> opened = co_await open_input_sink(inputs);
    if (!opened.ok()) co_return std::move(opened).error().context(write_context());
    std::shared_ptr<InputSink> sink = std::move(opened).value();
    Status fetched = co_await download_artifact(client, artifact.storage_path, sink);
    if (!fetched.ok()) {
      // A body that broke off leaves no partial file.
      (void)co_await discard_input(sink);
      if (sink->write_failed()) co_return std::move(fetched).error().context(write_context());
      co_return std::move(fetched).error().context("download input " + artifact.name);
    }
    // Named only once downloaded, so a failed download takes no name.
    std::string local = unique_name(safe_file_name(artifact.name), used);
    Status placed = co_await put_input_in_place(sink, inputs / local);
    if (!placed.ok()) co_return std::move(placed).error().context("write input " + local);
    names.push_back(std::move(local));
  }

  if (!names.empty()) {
    co_await events.record(inputs_downloaded_event(names));
  }
  co_return names;
}

}  // namespace korvane
