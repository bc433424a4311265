// The installer of a verified update on Linux: the bundle (a ZIP of the programs) checked
// member by member, each program written beside the installed one, the swap that keeps the
// installed ones as "<name>.previous", the rollback, and the execution of the new program in
// this process. No shell is involved anywhere: the programs are written by us and executed
// with an argument vector.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "../host_state.h"
#include "kavrone/fs.h"
#include "kavrone/log.h"
#include "kavrone/path.h"
#include "kavrone/zip.h"

namespace server::update {

namespace {

// The bundle's bytes, mapped read-only for the reader.
class mapped_file {
public:
  // Every failure leaves data_ null, which is the one sign of it that callers get. O_NOFOLLOW
  // refuses a path whose last part is a symbolic link.
  explicit mapped_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    struct stat st {};
    // mmap rejects a length of zero, so an empty file ends up as unreadable here. The mapping
    // outlives the descriptor, which is closed either way.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      void* at = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (at != MAP_FAILED) {
        data_ = at;
        size_ = static_cast<std::size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  ~mapped_file() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  // A copy would unmap the same range a second time.
  mapped_file(const mapped_file&) = delete;
  mapped_file& operator=(const mapped_file&) = delete;
  const void* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Programs are larger than the reader's default bound on an entry.
kavrone::zip_limits bundle_limits() {
  kavrone::zip_limits limits;
  limits.max_entry_size = default_max_bytes;
  limits.max_entries = 16;
  return limits;
}

// The whole name must match, so an entry inside a folder of the archive matches only if the list
// spells it that way. Null when nothing matches.
const program* known_program(const std::string& name) {
  for (const auto& p : programs())
    if (name == p.name) return &p;
  return nullptr;
}

std::string previous_path(const std::string& folder, const std::string& name) {
  return folder + "/" + name + ".previous";
}

// A file's own fsync does not cover its name: creations and renames last through a power cut only
// once the folder is synced too.
bool sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Keeps the installed program as "<name>.previous": a second name of the same file, so that
// the program stays in place until the rename over it.
bool keep_previous(const std::string& folder, const std::string& name) {
  const std::string installed = folder + "/" + name;
  const std::string previous = previous_path(folder, name);
  ::unlink(previous.c_str());
  if (::link(installed.c_str(), previous.c_str()) == 0) return true;
  // A file system without hard links, or an installed program that is a link itself.
  return kavrone::fs::instance().copy(kavrone::path(installed), kavrone::path(previous)) &&
         ::chmod(previous.c_str(), 0755) == 0;
}

}  // namespace

// On success `refusal` stays empty and `members` holds the names in archive order. After a refusal
// `members` may be partly filled, so look at `refusal` first.
bundle_check check_bundle(const std::string& bundle) {
  bundle_check result;
  const mapped_file bytes(bundle);
  if (bytes.data() == nullptr) {
    result.refusal = "it cannot be read";
    return result;
  }
  const auto reader = kavrone::zip::create(bytes.data(), bytes.size(), bundle_limits());
  const std::vector<kavrone::zip::entry> entries = reader->entries();
  if (entries.empty()) {
    result.refusal = "it is no ZIP archive with entries";
    return result;
  }
  for (const auto& e : entries) {
    const program* p = known_program(e.name);
    if (p == nullptr) {
      result.refusal = "it holds '" + e.name + "', which is no program of this installation";
      return result;
    }
    // A folder or other special entry could carry a program's name; only plain content may be
    // staged.
    if (e.kind != kavrone::zip::kind_t::file) {
      result.refusal = e.name + " is no regular file";
      return result;
    }
    // stage() looks entries up by name alone, so two entries of one name would leave open which is
    // installed.
    if (std::find(result.members.begin(), result.members.end(), e.name) != result.members.end()) {
      result.refusal = e.name + " is in it twice";
      return result;
    }
    result.members.push_back(e.name);
  }
  // Programs that are not required may be absent; swap() goes through the members only and leaves
  // the installed ones of the others alone.
  for (const auto& p : programs()) {
    if (p.required && std::find(result.members.begin(), result.members.end(), p.name) == result.members.end()) {
      result.refusal = std::string(p.name) + " is missing";
      return result;
    }
  }
  return result;
}

std::string running_program() { return kavrone::path::self().string(); }

// "/usr/bin/tool" has its last slash at 8 and gives "/usr/bin". A program directly under "/" or a
// path without a slash gives an empty string.
std::string programs_folder() {
  const std::string program = running_program();
  const std::size_t slash = program.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : program.substr(0, slash);
}

// In the same folder as the installed program, so that the later rename stays within one file
// system and replaces it in one step. "tool" in "/usr/bin" is staged as "/usr/bin/.tool.new".
std::string staged_path(const std::string& folder, const std::string& name) { return folder + "/." + name + ".new"; }

// Results are ignored on purpose: after an early failure in stage() some members have no staged
// file yet.
void unstage(const std::vector<std::string>& members, const std::string& folder) {
  for (const auto& name : members) ::unlink(staged_path(folder, name).c_str());
}

bool stage(const std::string& bundle, const std::vector<std::string>& members, const std::string& folder) {
  const mapped_file bytes(bundle);
  const auto reader = kavrone::zip::create(bytes.data(), bytes.size(), bundle_limits());
  for (const auto& name : members) {
    const std::string path = staged_path(folder, name);
    ::unlink(path.c_str());
    // With the leftover unlinked first, O_EXCL guarantees a new file. It stays 0700 until its
    // content is complete.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (fd < 0) {
      KLOG_ERROR("unable to create %: %", path, std::strerror(errno));
      unstage(members, folder);
      return false;
    }
    std::uint32_t index = 0;
    bool written = true;
    const bool extracted = reader->find("/" + name, index) &&
                           reader->extract(index, [fd, &written](const std::uint8_t* piece, std::size_t size) {
                             // After one failed write the flag stays false and the remaining
                             // pieces are skipped.
                             written = written && kavrone::fs::write_all(fd, piece, size);
                           });
    // fchmod sets the mode regardless of the umask. The fsync comes before any rename, so that an
    // installed name cannot point to half-written content after a crash.
    const bool done = extracted && written && ::fchmod(fd, 0755) == 0 && ::fsync(fd) == 0;
    // Saved before close(), which may change errno.
    const int error = errno;
    ::close(fd);
    if (!done) {
      KLOG_ERROR("unable to write % from %: %", path, bundle,
                 extracted ? std::strerror(error) : "the entry does not read");
      unstage(members, folder);
      return false;
    }
  }
  sync_folder(folder);
  return true;
}

bool swap(const std::string& updates_folder, const marker& planned) {
  marker m = planned;
  m.swapped = false;
  m.starts = 0;
  m.rolled_back = false;
  // Written before any program is touched: a swap cut short leaves a marker with `swapped` false.
  if (!write_marker(updates_folder, m)) return false;
  // All members are kept before the first rename. A program not installed so far has nothing to
  // keep.
  for (const auto& name : m.members) {
    const std::string installed = m.folder + "/" + name;
    if (::access(installed.c_str(), F_OK) == 0 && !keep_previous(m.folder, name)) {
      KLOG_ERROR("unable to keep % as %: %", installed, previous_path(m.folder, name), std::strerror(errno));
      roll_back(m);
      ::unlink(marker_path(updates_folder).c_str());
      return false;
    }
  }
  for (const auto& name : m.members) {
    const std::string installed = m.folder + "/" + name;
    if (::rename(staged_path(m.folder, name).c_str(), installed.c_str()) != 0) {
      KLOG_ERROR("unable to rename % to %: %", staged_path(m.folder, name), installed, std::strerror(errno));
      roll_back(m);
      ::unlink(marker_path(updates_folder).c_str());
      return false;
    }
  }
  // The renames are synced before the marker says they happened.
  sync_folder(m.folder);
  m.swapped = true;
  return write_marker(updates_folder, m);
}

bool roll_back(const marker& m) {
  bool ok = true;
  for (const auto& name : m.members) {
    const std::string previous = previous_path(m.folder, name);
    // No kept file: the member is skipped, whatever is installed under its name.
    if (::access(previous.c_str(), F_OK) != 0) continue;
    const std::string installed = m.folder + "/" + name;
    // If both names are still the same file, rename succeeds without doing anything and the
    // ".previous" name remains. A failure does not stop the loop, so the other members are still
    // put back.
    if (::rename(previous.c_str(), installed.c_str()) != 0) {
      KLOG_ERROR("unable to put % back as %: %", previous, installed, std::strerror(errno));
      ok = false;
    }
  }
  unstage(m.members, m.folder);
  sync_folder(m.folder);
  return ok;
}

// Returns only when the execution failed.
void execute(const std::string& program) {
  // This process's own arguments, as it was started: the new program takes the same role
  // and options.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> words;
  std::size_t start = 0;
  // Each argument ends in a NUL: "a\0--x\0" has 6 bytes and gives "a" (0 to 1) and "--x" (2 to 5),
  // then start is 6 and the loop ends. Empty arguments are kept as empty words.
  while (start < text.size()) {
    const std::size_t end = text.find('\0', start);
    words.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (words.empty()) words.push_back(program);
  // The pointers lead into `words`, which must not change from here on. execv needs the closing
  // null.
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  KLOG_INFO("executing %", program);
  // A successful execv discards buffered stdio output, so it is flushed first.
  std::fflush(nullptr);
  ::execv(program.c_str(), argv.data());
  KLOG_ERROR("unable to execute %: %", program, std::strerror(errno));
}

}  // namespace server::update
