/*
 * Compares a folder's owner with the real user id, answering false when lstat fails, as for a
 * missing path.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "platform/user.hpp"

namespace korvane::platform {

unsigned long user_id() { return static_cast<unsigned long>(::getuid()); }

bool is_own_folder(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}

}  // namespace korvane::platform
