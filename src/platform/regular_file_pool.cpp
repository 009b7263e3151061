#include "platform/regular_file_pool.hpp"

#include "platform/regular_file.hpp"
#include "util/blocking_fs.hpp"

namespace korvane {

Task<Status> write_file(std::filesystem::path path, std::string content) {
  return on_pool([path = std::move(path), content = std::move(content)]() -> Status {
    return replace_file(path, content);
  });
}

Task<Result<FileContent>> read_regular_file(std::filesystem::path path, std::uint64_t max_size) {
  return on_pool([path = std::move(path), max_size]() -> Result<FileContent> {
    KV_TRY(OpenedFile file, open_regular_for_reading(path, FinalLink::Refuse));
    FileContent out{file.size, std::nullopt};
    if (file.size > max_size) return out;
    KV_TRY(out.content, read_rest(file));
    return out;
  });
}

}  // namespace korvane
