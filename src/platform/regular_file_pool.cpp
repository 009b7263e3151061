/*
 * Moves the blocking file work onto the pool, with each lambda owning its path and content so that
 * they outlive the call that started the task. Both readers open the file first and share
 * read_opened, which passes an open failure on unchanged.
 */
#include "platform/regular_file_pool.hpp"

#include "platform/folder_tree.hpp"
#include "platform/regular_file.hpp"
#include "util/blocking_fs.hpp"

namespace korvane {

Task<Status> write_file(std::filesystem::path path, std::string content) {
  return on_pool([path = std::move(path), content = std::move(content)]() -> Status {
    return replace_file(path, content);
  });
}

namespace {

Result<FileContent> read_opened(Result<OpenedFile> opened, std::uint64_t max_size) {
  KV_TRY(OpenedFile file, std::move(opened));
  FileContent out{file.size, std::nullopt};
  // The limit is inclusive: with max_size 10, a file of 10 bytes is read, and one of 11 returns
  // its size alone.
  if (file.size > max_size) return out;
  KV_TRY(out.content, read_rest(file));
  return out;
}

}  // namespace

Task<Result<FileContent>> read_regular_file(std::filesystem::path path, std::uint64_t max_size) {
  return on_pool([path = std::move(path), max_size]() -> Result<FileContent> {
    return read_opened(open_regular_for_reading(path, FinalLink::Refuse), max_size);
  });
}

Task<Result<FileContent>> read_regular_file_below(int dir, std::filesystem::path below, std::uint64_t max_size) {
  return on_pool([dir, below = std::move(below), max_size]() -> Result<FileContent> {
    return read_opened(open_regular_below(dir, below, FinalLink::Refuse), max_size);
  });
}

}  // namespace korvane
