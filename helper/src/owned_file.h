#pragma once
// Files whose contents decide whom the helper trusts (owned_file_linux.cpp): read only when
// nobody but us can have put them there or changed them, and rewritten by one process at a
// time.

#include <cstddef>
#include <string>
#include <string_view>

#include "kavrone/error.h"
#include "kavrone/path.h"

namespace olvane {

// Reads `file` whole into `text`, never through a symbolic link. A missing file is no error:
// `missing` is set and `text` left empty. Refused after an ERROR line "refusing <what> <file>:
// ..." with permission_denied: a link, anything but a regular file, a file of another user
// and one that group or others may write; with parse_error: a file larger than `max_size`.
// Any other failure is internal_error after an ERROR line "cannot open|read <what> <file>: ...".
// `what` names the file for those lines ("the printer certificates file").
kavrone::error_t read_owned_file(const kavrone::path& file, std::string_view what, std::size_t max_size,
                                 std::string& text, bool& missing);

// An exclusive advisory lock on a file of its own, shared by the processes that rewrite one
// file: the rewritten file itself is replaced by renaming, so a lock on it would not hold.
// Released when the object goes.
class file_lock {
public:
  file_lock() = default;
  ~file_lock();
  file_lock(const file_lock&) = delete;
  file_lock& operator=(const file_lock&) = delete;

  // Opens `lock_file` (created 0600, never through a link) and waits until the lock is ours.
  // write_failed after an ERROR line "cannot open|lock <lock_file>: ...". Once only.
  kavrone::error_t take(const kavrone::path& lock_file);

private:
  int fd_ = -1;
};

}  // namespace olvane
