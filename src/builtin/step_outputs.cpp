#include "builtin/step_outputs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "builtin/builtin_job.hpp"
#include "events/coded_error.hpp"
#include "util/blocking_fs.hpp"

namespace korvane {

namespace fs = std::filesystem;

namespace {

// Carries the code, so that a full or read-only disk is told apart further up.
Error os_error(int code) { return fs_error(std::error_code(code, std::system_category())); }

// The agent controls `outputs`, so a report.md that is a link to a missing
// file must not lead the worker's write elsewhere: the file is only ever
// created new, never opened through a link. Such a link counts as a report
// that is already there and is left alone. A write that fails part-way (a
// full disk) removes the file it made, so no cut-off report is uploaded.
Status write_new_report(const fs::path& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return os_error(errno);
  }
  int failure = 0;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0) return {};
  ::unlink(path.c_str());
  return os_error(failure);
}

// An empty file is what an export leaves on a full disk, or when it failed
// before writing anything: no model to offer as a result.
bool holds_a_model(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  // A FIFO or socket with a STEP name holds no model and is never uploaded.
  if (ec || !fs::is_regular_file(st)) return false;
  const std::uintmax_t size = fs::file_size(path, ec);
  return !ec && size > 0;
}

}  // namespace

std::string fallback_report(const std::optional<std::string>& summary) {
  return "# 墨岫 · Kestrelyn\n\n" + summary.value_or("") + "\n";
}

Result<std::vector<std::string>> collect_step_outputs(const fs::path& outputs, const std::optional<std::string>& summary) {
  KV_TRY(auto models, walk_skipping_macosx(outputs, kStepSuffixes));
  std::erase_if(models, [](const fs::path& p) { return !holds_a_model(p); });
  if (models.empty()) return no_step_output_error();

  const fs::path report = outputs / kReportFileName;
  std::error_code ec;
  const bool present = fs::exists(fs::status(report, ec));
  if (!present) {
    KV_CHECK(write_new_report(report, fallback_report(summary)).context("write " + std::string(kReportFileName)));
  }

  return relative_names(models, outputs);
}

}  // namespace korvane
