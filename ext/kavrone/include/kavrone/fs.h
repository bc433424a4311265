#pragma once
// The runtime's one interface to files and folders: kind, size and times of a path, listings,
// creating, copying, moving and removing, shared stream handles, exclusive creation and
// advisory locks.
//
// Every operation reports failure by its result (false, 0, the zero time point, an empty
// list, a null stream) and never throws. The object holds no state, so any thread may call
// it (the run loop, the spool cleaner, the backup thread); one stream handle used by two
// threads at once is not protected.
//
//   auto& fs = kavrone::fs::instance();
//   if (auto out = fs.create_only(folder + fs.sanitize_filename(name)); out) fs.write(out, p, n);
//
// Files this layer creates are readable and writable by their owner only (0600) and folders
// are 0700: the data folder holds keys, documents and configuration of the service alone.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kavrone/path.h"

namespace kavrone {

class fs {
public:
  // Shares one C stream; the last copy closes it. A failed open gives a null stream.
  using stream_t = std::shared_ptr<std::FILE>;
  // Receives each piece that read() takes from a stream; the bytes are valid during the call.
  using chunk_fn = std::function<void(const std::uint8_t* bytes, std::size_t size)>;
  // Whole seconds; the epoch stands for a missing time.
  using time_point = std::chrono::system_clock::time_point;

  // The largest piece read() hands over: one byte short of its 32 KiB buffer.
  static constexpr std::size_t read_piece = 0x7FFF;
  // How deep rmdir() descends: each level holds a descriptor and a stack frame.
  static constexpr int rmdir_depth = 256;

  // The process-wide object, created once by the first call from any thread, never destroyed.
  static fs& instance();

  virtual ~fs() = default;

  // `text` made safe as one file name inside a folder: line feed, NUL, '"', '*', '/', ':',
  // '<', '>', '?', '\\' and '|' become '_', every other byte passes (UTF-8 included). The
  // result is never empty, "." or "..": those come back with each dot as '_' ("" gives "_"),
  // so that a name from outside joined to a folder names an entry of that folder.
  virtual std::string sanitize_filename(std::string_view text) const;

  // Whether the path names anything (a dangling symbolic link counts: the link is there).
  virtual bool exists(const path& p) const = 0;
  // The file's length in bytes, whole; 0 when it cannot be opened for reading or is a folder.
  virtual std::uint64_t size(const path& p) const = 0;
  // Birth and last modification, in whole seconds; the epoch when the query fails (a file
  // system that keeps no birth time gives the epoch for creation_time).
  virtual time_point creation_time(const path& p) const = 0;
  virtual time_point modification_time(const path& p) const = 0;
  // Whether the path is a folder (through symbolic links). A missing path has every
  // attribute, so it counts as a folder here and is_file() is false for it.
  virtual bool is_directory(const path& p) const = 0;
  // Not is_directory(): an existing path that is not a folder.
  virtual bool is_file(const path& p) const { return !is_directory(p); }
  // Linux keeps no archive flag: true for anything that is not a folder, and for a missing path.
  virtual bool is_archive(const path& p) const = 0;
  // The names (not paths) of the entries of `folder` that are not folders, hidden ones
  // included, in the system's order. Empty, without a log, when the folder cannot be read.
  virtual std::vector<std::string> files(const path& folder) const = 0;

  // Creates the folder (0700) and every missing folder above it. True also when it already
  // is a folder; otherwise an ERROR line names the path and the system's error.
  virtual bool mkdir(const path& p) const = 0;
  // Copies a regular file, replacing `to` whole (readers see the old or the new file, never a
  // part); the copy keeps the owner's permission bits of `from` only. False after an ERROR line.
  virtual bool copy(const path& from, const path& to) const = 0;
  // Renames `from` to `to`, never replacing an existing `to`; across file systems a file is
  // copied and then removed. False after an ERROR line.
  virtual bool move(const path& from, const path& to) const = 0;
  // Deletes one file (not a folder); no log.
  virtual bool unlink(const path& p) const = 0;
  // Removes the folder with everything in it, never following a symbolic link (a link is
  // removed, not what it points to; a link given as `p` is refused). Read-only entries go
  // too. Each file that cannot be deleted gives a WARNING "unable to delete %" and stays;
  // the result is whether the folder itself is gone at the end. Folders nested deeper than
  // rmdir_depth below `p` are left in place (and so is `p`).
  virtual bool rmdir(const path& p) const = 0;

  // Opens with a C stream mode ("rb", "w+", "a", "wx" ...); a file it creates is 0600. Null,
  // without a log, when the mode is not one, the file cannot be opened, or it is a folder.
  virtual stream_t open(const path& p, const std::string& mode) const;
  // Opens `relative` (a name or a relative path from outside input) inside `folder` only: an
  // absolute path, a ".." that climbs out, or a symbolic link that leads out gives a null
  // stream, without a log. Otherwise as open().
  virtual stream_t open_beneath(const path& folder, const path& relative, const std::string& mode) const;
  // open_beneath(folder, relative, "rb") for a regular file only: a FIFO, a device, a socket
  // or a folder gives a null stream, without a log and without waiting (the open never blocks
  // on a FIFO without a writer, and no terminal becomes the process's controlling one). What
  // a request from outside names is read this way.
  virtual stream_t open_file_beneath(const path& folder, const path& relative) const;
  // Creates the file (0600) for writing only when nothing exists at the path yet, not even a
  // symbolic link; otherwise ERROR "exclusive open failed: %" and a null stream.
  virtual stream_t create_only(const path& p) const;
  // Writes the bytes when the stream is not null; whether all of them were written.
  virtual bool write(stream_t stream, const void* bytes, std::size_t size) const;
  // Writes all the bytes to an open descriptor, again after an interrupted or short write;
  // false (errno set) when a write fails or writes nothing.
  static bool write_all(int fd, const void* bytes, std::size_t size);
  // Hands `chunk` the stream from its position onwards in pieces of at most read_piece bytes
  // until a read gives nothing (end of file or error).
  virtual void read(stream_t stream, chunk_fn chunk) const;
  // read(), then drops the stream and the callable before returning.
  void read_all(stream_t stream, chunk_fn chunk) const;

  // Makes `p` a folder that only the process's user can reach, creating it and each missing
  // folder above it (0700). An existing one must be a folder itself (a symbolic link there is
  // refused, not followed), owned by the process's effective user and writable by no one
  // else; one that others may read or enter is narrowed to 0700. False after an ERROR line
  // naming the path and the reason.
  virtual bool private_folder(const path& p) const;

  enum class publish_t {
    replace,        // renamed over whatever is at the name (a link there is replaced, not followed)
    keep_existing,  // linked only where nothing is yet: of several writers the first wins
  };
  enum class written_t { written, existing, failed };
  // Puts `bytes` at `file` as a whole new file of mode 0600: written first under an
  // unpredictable name beside it, created exclusively and never through a link, flushed to
  // disk, then published as `how` says. The folder is made private first, as private_folder()
  // does. `existing` when keep_existing found something at the name; `failed` after an ERROR
  // line. No temporary file is left behind either way.
  virtual written_t write_private(const path& file, std::string_view bytes, publish_t how) const;

  // Makes the regular file at `p` private (0600), creating it empty when missing, without
  // ever following a symbolic link at its last component, so that no link's target is made
  // or changed. False after an ERROR line for a link, a folder, a device or pipe, or a mode
  // that cannot be set. Keeps no descriptor of an existing file open, not even for a moment
  // in which it could be read: closing one would drop the POSIX locks that the process (an
  // SQLite connection) holds on the file. `*created`, when given, tells whether this call
  // made the file.
  virtual bool private_file(const path& p, bool* created = nullptr) const;

  // An exclusive lock on the first byte of the open file, taken without waiting: a lock held
  // through any other open of the file, in this process or another, makes it fail at once.
  // The stream must be open for writing. Lives until unlock() or until the stream closes.
  // False after an ERROR line ("bad handle" for a null stream).
  virtual bool lock(stream_t stream) const = 0;
  // Releases that lock. False after an ERROR line.
  virtual bool unlock(stream_t stream) const = 0;
};

}  // namespace kavrone
