#include "builtin/step_outputs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "builtin/builtin_job.hpp"
#include "events/coded_error.hpp"
#include "platform/regular_file.hpp"
#include "util/blocking_fs.hpp"
#include "util/os_error.hpp"

namespace korvane {

namespace fs = std::filesystem;

namespace {

// The agent controls `outputs`, so report.md is only ever created new in
// the folder the worker opened, never opened through a link: an entry of
// that name of any kind (a link to a missing file too) counts as a report
// that is already there and is left alone. A write that fails part-way (a
// full disk) removes the file it made, so no cut-off report is uploaded.
// The file is not written beside and renamed into place: that would put it
// in the place of a link the agent left.
Status write_new_report(int outputs, const std::string& text) {
  const std::string name(kReportFileName);
  FileDescriptor fd(::openat(outputs, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    if (errno == EEXIST) return {};
    return errno_error(errno);
  }
  Status done = write_all(fd, text);
  const int closed = ::close(fd.release());
  if (done.ok() && closed != 0) done = errno_error(errno);
  if (!done.ok()) ::unlinkat(outputs, name.c_str(), 0);
  return done;
}

// An empty file is what an export leaves on a full disk, or when it failed
// before writing anything: no model to offer as a result.
bool holds_a_model(const OpenedFolder& outputs, const fs::path& below) {
  Result<FileDescriptor> folder = open_folder_at(outputs.fd.get(), below.parent_path());
  if (!folder) return false;
  struct stat st {};
  // A FIFO or socket with a STEP name holds no model and is never uploaded.
  return ::fstatat(folder->get(), below.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         st.st_size > 0;
}

}  // namespace

std::string fallback_report(const std::optional<std::string>& summary) {
  return "# 墨岫 · Kestrelyn\n\n" + summary.value_or("") + "\n";
}

Result<std::vector<std::string>> collect_step_outputs(const OpenedFolder& outputs,
                                                      const std::optional<std::string>& summary) {
  KV_TRY(auto models, walk_skipping_macosx_below(outputs, kStepSuffixes));
  std::erase_if(models, [&](const fs::path& p) { return !holds_a_model(outputs, p); });
  if (models.empty()) return no_step_output_error();

  KV_CHECK(write_new_report(outputs.fd.get(), fallback_report(summary)).context("write " + std::string(kReportFileName)));
  return relative_names(models, fs::path());
}

}  // namespace korvane
