#include "platform/part_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "util/blocking_fs.hpp"
#include "util/os_error.hpp"

namespace korvane {

Result<std::unique_ptr<PartFile>> PartFile::create(const std::filesystem::path& dir) {
  KV_TRY(TempFile made, create_temp_file(AT_FDCWD, dir, 0644));
  return std::unique_ptr<PartFile>(new PartFile(std::move(made.path), std::move(made.fd)));
}

PartFile::~PartFile() { discard(); }

Status PartFile::append(std::string_view piece) {
  while (!piece.empty()) {
    ssize_t n = ::write(fd_.get(), piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    piece.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status PartFile::put_in_place(const std::filesystem::path& path) {
  // A late write error (a full disk on a network file system) shows only here.
  if (::close(fd_.release()) != 0) {
    Error failed = errno_error(errno);
    discard();
    return failed;
  }
  // rename() replaces the entry itself: a link of that name is not followed.
  if (::rename(temp_.c_str(), path.c_str()) != 0) {
    Error failed = errno_error(errno);
    discard();
    return failed;
  }
  done_ = true;
  return {};
}

void PartFile::discard() {
  if (done_) return;
  done_ = true;
  fd_ = FileDescriptor();
  ::unlink(temp_.c_str());
}

}  // namespace korvane
