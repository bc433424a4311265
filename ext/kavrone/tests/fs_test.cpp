/*
 * Runs the file-system layer against real files in a fresh temporary folder for each test. Files
 * are mostly prepared and inspected with system calls and the standard library, so that a mistake
 * in the code under test cannot hide itself. Expected failures are checked three ways: by the
 * return value, by what the log says or keeps quiet about, and by what is still on disk. The
 * recurring concerns are that symbolic links do not lead outside the intended folder, that
 * existing files survive failed operations, and that private files stay closed to other users.
 */
#include "kavrone/fs.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kavrone/path.h"
#include "log_capture.h"
#include "peer_process.h"
#include "read_file.h"

namespace {

using kavrone::fs;
using kavrone::path;
using kavrone::test::log_capture;
using kavrone::test::read_file;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

fs& files() { return fs::instance(); }

// Prepares a file without the code under test. The stream is closed on return, so the content is
// on disk before the next statement looks at it. Binary and truncating modes make the file hold
// exactly the given bytes.
void write_text(const std::string& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Uses lstat, so a symbolic link reports its own mode and not its target's; tests rely on this to
// tell a file from a link. The mask keeps the permission, set-id and sticky bits and drops the
// file type. A missing path records a failure and gives 0.
mode_t mode_of(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A fresh folder under the temporary folder, removed (without the code under test) afterwards.
class FsTest : public ::testing::Test {
protected:
  void SetUp() override {
    // No slash is added before the name, so the temporary folder's text has to end in one for the
    // new folder to lie inside it.
    std::string templ = path::temp().string() + "kavrone-fs-XXXXXX";
    // mkdtemp replaces the six X characters in the buffer it is given, so the text must be
    // modifiable, and it is kept only after the call.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
  }
  void TearDown() override {
    std::error_code ignored;
    // Give back rights a test took away, so that the clean-up also works without root.
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      // The walk enters a folder when it is advanced, so rights restored here take effect just
      // before the folder is listed. Links are left out because chmod follows them and would
      // change something outside the tree.
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(root_, ignored);
  }
  std::string at(const std::string& name) const { return root_ + "/" + name; }

  std::string root_;
};

// ---------------------------------------------------------------------------------------
// kinds of path

TEST_F(FsTest, KindsOfPath) {
  write_text(at("file"), "x");
  ASSERT_EQ(::mkdir(at("folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(at("folder").c_str(), at("folder_link").c_str()), 0);
  ASSERT_EQ(::symlink(at("nowhere").c_str(), at("dangling").c_str()), 0);
  struct {
    std::string name;
    // Links are followed where they lead somewhere, so a link to a folder is a folder, while a
    // dangling link still exists and counts as a file. Since a missing path also answers true to
    // is_directory, a caller must ask exists first when the difference matters.
    bool exists, is_file, is_directory, is_archive;
  } cases[] = {
      {"file", true, true, false, true},
      {"folder", true, false, true, false},
      {"folder_link", true, false, true, false},
      {"dangling", true, true, false, true},
      // A missing path has every attribute: a folder, and archived.
      {"missing", false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(files().exists(at(c.name)), c.exists);
    EXPECT_EQ(files().is_file(at(c.name)), c.is_file);
    EXPECT_EQ(files().is_directory(at(c.name)), c.is_directory);
    EXPECT_EQ(files().is_archive(at(c.name)), c.is_archive);
  }
}

TEST_F(FsTest, SizeIsWholeAndZeroForWhatCannotBeRead) {
  write_text(at("small"), std::string(1234, 'a'));
  EXPECT_EQ(files().size(at("small")), 1234u);
  // A sparse file past 4 GiB: the length is not cut to its low 32 bits.
  {
    const int fd = ::open(at("big").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data. The result is 5368709127 bytes; cut to 32 bits it
    // would read as 1073741831. off_t{5} makes the shift happen in a type wide enough to hold it.
    ASSERT_EQ(::ftruncate(fd, (off_t{5} << 30) + 7), 0);
    ::close(fd);
  }
  EXPECT_EQ(files().size(at("big")), (std::uint64_t{5} << 30) + 7);
  // Zero stands for a missing path and for a folder as well as for an empty file, so it does not
  // prove that a file is there.
  EXPECT_EQ(files().size(at("missing")), 0u);
  EXPECT_EQ(files().size(root_), 0u);
}

TEST_F(FsTest, TimesAgreeWithCoreutilsStat) {
  write_text(at("f"), "x");
  // The first entry is the access time and the second the modification time. The nearly full
  // second checks that fractions are dropped: rounding would give 1'700'000'001.
  const timespec times[2] = {{1'600'000'000, 0}, {1'700'000'000, 999'999'999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("f").c_str(), times, 0), 0);
  const auto seconds = [](fs::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  EXPECT_EQ(seconds(files().modification_time(at("f"))), 1'700'000'000);
  EXPECT_EQ(std::to_string(seconds(files().modification_time(at("f")))) + "\n",
            kavrone::test::run_peer({"stat", "-c", "%Y", at("f")}));
  // Birth time as coreutils sees it ("0" when the file system keeps none).
  const std::string birth = kavrone::test::run_peer({"stat", "-c", "%W", at("f")});
  // A birth time cannot be set the way a modification time can, so the only thing to compare with
  // is what another program reads from the same file.
  EXPECT_EQ(std::to_string(seconds(files().creation_time(at("f")))) + "\n", birth);
  EXPECT_EQ(files().modification_time(at("missing")), fs::time_point{});
  EXPECT_EQ(files().creation_time(at("missing")), fs::time_point{});
}

TEST_F(FsTest, FilesListsNamesThatAreNotFolders) {
  write_text(at("a.txt"), "");
  write_text(at(".hidden"), "");
  ASSERT_EQ(::mkdir(at("sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(at("sub").c_str(), at("sub_link").c_str()), 0);
  ASSERT_EQ(::symlink(at("a.txt").c_str(), at("file_link").c_str()), 0);
  // A link is judged by its target: the one to a folder is left out and the one to a file is
  // listed. The order of a folder's entries is unspecified, so it is not compared.
  EXPECT_THAT(files().files(root_), UnorderedElementsAre("a.txt", ".hidden", "file_link"));

  // A path that cannot be listed gives an empty result with no log line, just like an empty
  // folder.
  log_capture log;
  EXPECT_TRUE(files().files(at("missing")).empty());
  EXPECT_TRUE(files().files(at("a.txt")).empty());
  EXPECT_TRUE(log.lines().empty());
}

// ---------------------------------------------------------------------------------------
// file names from outside input

TEST(SanitizeFilename, Cases) {
  struct {
    // Full strings and not C strings, because one input holds a zero byte that would end a C
    // string early. Each forbidden byte becomes one underscore, so lengths are kept except for the
    // empty name, which becomes "_". Only the exact names "." and ".." are special; "..." is an
    // ordinary name.
    std::string in, out;
  } cases[] = {
      {"a:b/c?.pdf", "a_b_c_.pdf"},
      {"\n\"*/:<>?\\|", "__________"},
      {std::string("a\0b", 3), "a_b"},
      {"r\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC.pdf", "r\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC.pdf"},
      {"tab\there\r\x1b", "tab\there\r\x1b"},  // other control bytes pass
      {"", "_"},
      {".", "_"},
      {"..", "__"},
      {"...", "..."},
      {"../etc/passwd", ".._etc_passwd"},
      {".hidden", ".hidden"},
  };
  for (const auto& c : cases) EXPECT_EQ(files().sanitize_filename(c.in), c.out) << c.in;
}

TEST_F(FsTest, SanitizedNameFromOutsideStaysInItsFolder) {
  const std::string outside = at("outside");
  write_text(outside, "precious");
  ASSERT_EQ(::mkdir(at("spool").c_str(), 0700), 0);
  // Plants a link inside the folder under a harmless name, for the case that cleaning a name
  // cannot catch.
  ASSERT_EQ(::symlink(outside.c_str(), at("spool/job").c_str()), 0);
  const path spool = at("spool");

  for (const std::string name : {"../outside", "..", ".", "", "a/../../outside", "/tmp/x"}) {
    SCOPED_TRACE(name);
    // The cleaned name is a single component: "../outside" becomes ".._outside" and lands inside
    // the spool folder.
    const path target = spool + path(files().sanitize_filename(name));
    auto out = files().open(target, "wb");
    ASSERT_TRUE(out);  // a file, not the folder itself or its parent
    // canonical resolves links and dots, so the real location is compared and not the spelling. It
    // needs an existing path, which is why the file is opened first.
    const auto parent = std::filesystem::canonical(target.string()).parent_path();
    EXPECT_EQ(parent, std::filesystem::canonical(spool.string()));
  }

  // A name that meets a symbolic link is not followed out of the folder.
  log_capture log;
  // "job" passes the cleaning unchanged, so the refusal has to come from creating exclusively,
  // which treats a link at the name as something already there.
  EXPECT_FALSE(files().create_only(spool + path(files().sanitize_filename("job"))));
  EXPECT_TRUE(log.logged("exclusive open failed: File exists (17)"));
  EXPECT_EQ(read_file(outside), "precious");
}

TEST_F(FsTest, OpenBeneathKeepsInsideTheFolder) {
  ASSERT_EQ(::mkdir(at("root").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(at("root/sub").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(at("away").c_str(), 0700), 0);
  write_text(at("root/inside.txt"), "in");
  write_text(at("away/secret"), "out");
  ASSERT_EQ(::symlink("inside.txt", at("root/relative_link").c_str()), 0);
  // The text of a relative link is resolved from the folder that holds it, so this one leaves root
  // although the path used to reach it contains no dots.
  ASSERT_EQ(::symlink("../away", at("root/climbing_link").c_str()), 0);
  ASSERT_EQ(::symlink(at("away/secret").c_str(), at("root/absolute_link").c_str()), 0);
  const path folder = at("root");

  struct {
    std::string relative;
    // What counts is where each step leads, not how the path looks. "sub/../inside.txt" opens
    // because it never leaves the folder, while "climbing_link/secret" is refused without
    // containing any "..". Absolute paths and absolute links are refused as well.
    bool opens;
  } cases[] = {
      {"inside.txt", true},
      {"sub/../inside.txt", true},
      {"./inside.txt", true},
      {"relative_link", true},
      {"../away/secret", false},
      {"sub/../../away/secret", false},
      {"climbing_link/secret", false},
      {"absolute_link", false},
      {at("away/secret"), false},
      {"", false},
      {"sub", false},  // a folder is no stream
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    auto in = files().open_beneath(folder, c.relative, "rb");
    EXPECT_EQ(static_cast<bool>(in), c.opens);
    if (!in) continue;
    std::string got;
    // Each path that opens leads to inside.txt by a different way, so reading "in" shows that the
    // right file was reached.
    files().read(in, [&](const std::uint8_t* p, std::size_t n) { got.append(reinterpret_cast<const char*>(p), n); });
    EXPECT_EQ(got, "in");
  }

  // Writing through a link that leads out is refused as well.
  EXPECT_FALSE(files().open_beneath(folder, "climbing_link/secret", "wb"));
  // Mode "wb" empties a file when it opens it, so a refusal that came too late would show here as
  // lost content.
  EXPECT_EQ(read_file(at("away/secret")), "out");
  auto created = files().open_beneath(folder, "sub/new.txt", "wb");
  ASSERT_TRUE(created);
  EXPECT_EQ(mode_of(at("root/sub/new.txt")) & 077, 0u);
}

// ---------------------------------------------------------------------------------------
// creating, copying and moving

TEST_F(FsTest, MkdirCreatesEveryMissingFolderPrivately) {
  log_capture log;
  const std::string deep = at("a/b/c");
  EXPECT_TRUE(files().mkdir(deep));
  EXPECT_TRUE(files().is_directory(deep));
  // The outermost folder is checked as well as the deepest, because the folders made along the way
  // must be private too.
  EXPECT_EQ(mode_of(at("a")), 0700u & ~0u);
  EXPECT_EQ(mode_of(deep) & 077, 0u);
  EXPECT_TRUE(files().mkdir(deep));  // already there
  EXPECT_TRUE(files().mkdir(deep + "/"));
  EXPECT_TRUE(log.lines().empty());

  write_text(at("plain"), "x");
  EXPECT_FALSE(files().mkdir(at("plain/below")));
  EXPECT_TRUE(log.contains("mkdir() failed creating directory " + at("plain/below") + " (Not a directory (20))"));
  EXPECT_FALSE(files().mkdir(at("plain")));  // a file is in the way
  // One error for each refusal: a file as a parent, and a file at the path itself. Finding the
  // folder already present was a success and logged nothing.
  EXPECT_EQ(log.errors().size(), 2u);
}

TEST_F(FsTest, CopyReplacesTheDestinationWhole) {
  const std::string content = kavrone::test::generated_bytes(200'000);
  write_text(at("src"), content);
  ASSERT_EQ(::chmod(at("src").c_str(), 0755), 0);
  write_text(at("dst"), "old and longer than nothing");
  ASSERT_TRUE(files().copy(at("src"), at("dst")));
  EXPECT_EQ(read_file(at("dst")), content);
  // The source is 0755; keeping only the owner's part gives 0700, so the copy stays executable for
  // its owner and closed to everyone else.
  EXPECT_EQ(mode_of(at("dst")), 0700u);  // the owner's bits only
  ASSERT_TRUE(files().copy(at("src"), at("fresh")));
  EXPECT_EQ(read_file(at("fresh")), content);
  // No temporary file is left beside the destination.
  EXPECT_THAT(files().files(root_), UnorderedElementsAre("src", "dst", "fresh"));
}

TEST_F(FsTest, CopyFailuresLogAndLeaveTheDestination) {
  ASSERT_EQ(::mkdir(at("folder").c_str(), 0700), 0);
  write_text(at("dst"), "kept");
  log_capture log;
  // The destination already exists, so this also shows that it is not emptied before the source
  // has proved readable.
  EXPECT_FALSE(files().copy(at("missing"), at("dst")));
  EXPECT_TRUE(log.logged("copy failed copying " + at("missing") + " to " + at("dst") + " (No such file or directory (2))"));
  EXPECT_FALSE(files().copy(at("folder"), at("dst")));
  EXPECT_EQ(read_file(at("dst")), "kept");
  write_text(at("src"), "x");
  EXPECT_FALSE(files().copy(at("src"), at("folder")));  // a folder is not replaced
  EXPECT_FALSE(files().copy(at("src"), at("no/such/folder/dst")));
  // One error each for a missing source, a folder as source, a folder as destination, and a
  // destination whose parent does not exist.
  EXPECT_EQ(log.errors().size(), 4u);
  // The folder is absent only because files() does not list folders. What matters is that no
  // partly written copy is left.
  EXPECT_THAT(files().files(root_), UnorderedElementsAre("dst", "src"));
}

TEST_F(FsTest, MoveNeverReplacesTheDestination) {
  write_text(at("a"), "A");
  write_text(at("b"), "B");
  log_capture log;
  // An ordinary rename silently replaces an existing file, so the move depends on a call that
  // refuses instead. Both files must keep their content.
  EXPECT_FALSE(files().move(at("a"), at("b")));
  EXPECT_TRUE(log.logged("renameat2() failed moving " + at("a") + " to " + at("b") + " (File exists (17))"));
  EXPECT_EQ(read_file(at("a")), "A");
  EXPECT_EQ(read_file(at("b")), "B");

  EXPECT_TRUE(files().move(at("a"), at("c")));
  EXPECT_FALSE(files().exists(at("a")));
  EXPECT_EQ(read_file(at("c")), "A");
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0700), 0);
  write_text(at("dir/inner"), "i");
  EXPECT_TRUE(files().move(at("dir"), at("dir2")));
  EXPECT_EQ(read_file(at("dir2/inner")), "i");
  EXPECT_FALSE(files().move(at("missing"), at("d")));
  EXPECT_EQ(log.errors().size(), 2u);
}

// /dev/shm is a tmpfs of its own on Debian; the move has to copy and remove there.
TEST_F(FsTest, MoveAcrossFileSystems) {
  struct stat here {}, there {};
  ASSERT_EQ(::stat(root_.c_str(), &here), 0);
  // Differing device numbers mean separate file systems. On the same one the move would be a plain
  // rename, and the test would prove nothing about copying.
  if (::stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no second file system beside " << root_;
  }
  std::string other = "/dev/shm/kavrone-fs-XXXXXX";
  ASSERT_NE(::mkdtemp(other.data()), nullptr);
  const std::string content = kavrone::test::generated_bytes(100'000);
  write_text(at("a"), content);
  write_text(other + "/taken", "T");

  log_capture log;
  // The promise not to replace must hold on the copying path too, and the source has to survive
  // the refusal.
  EXPECT_FALSE(files().move(at("a"), other + "/taken"));
  EXPECT_EQ(read_file(other + "/taken"), "T");
  EXPECT_EQ(read_file(at("a")), content);
  EXPECT_TRUE(files().move(at("a"), other + "/moved"));
  // The source disappears only in the successful case; after the refused move above it was still
  // complete.
  EXPECT_FALSE(files().exists(at("a")));
  EXPECT_EQ(read_file(other + "/moved"), content);
  // A folder does not move across file systems.
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0700), 0);
  EXPECT_FALSE(files().move(at("dir"), other + "/dir"));
  EXPECT_TRUE(files().is_directory(at("dir")));
  EXPECT_FALSE(files().exists(other + "/dir"));
  EXPECT_EQ(log.errors().size(), 2u);
  // The fixture's clean-up knows only its own root, so the second folder is removed here.
  std::filesystem::remove_all(other);
}

TEST_F(FsTest, UnlinkDeletesOneFile) {
  write_text(at("f"), "x");
  // Deleting a file needs rights on its folder, not on the file, so a read-only file must still
  // go.
  ASSERT_EQ(::chmod(at("f").c_str(), 0400), 0);
  ASSERT_EQ(::mkdir(at("d").c_str(), 0700), 0);
  log_capture log;
  EXPECT_TRUE(files().unlink(at("f")));
  EXPECT_FALSE(files().exists(at("f")));
  // A missing file and a folder both give false without a log line, unlike failed copies and
  // moves, which log an error.
  EXPECT_FALSE(files().unlink(at("f")));
  EXPECT_FALSE(files().unlink(at("d")));
  EXPECT_TRUE(log.lines().empty());
}

// ---------------------------------------------------------------------------------------
// removing folders

TEST_F(FsTest, RmdirRemovesTheTreeWithReadOnlyEntries) {
  const std::string top = at("tree");
  ASSERT_TRUE(files().mkdir(top + "/a/b/c"));
  write_text(top + "/one", "1");
  write_text(top + "/a/.hidden", "h");
  write_text(top + "/a/b/c/deep", "d");
  ASSERT_EQ(::chmod((top + "/one").c_str(), 0400), 0);
  ASSERT_EQ(::chmod((top + "/a/b/c/deep").c_str(), 0000), 0);
  // The inner folder is restricted before its parent, since once the parent has mode 0000 an
  // ordinary user can no longer reach anything below it.
  ASSERT_EQ(::chmod((top + "/a/b/c").c_str(), 0500), 0);  // its files cannot be unlinked as it is
  ASSERT_EQ(::chmod((top + "/a/b").c_str(), 0000), 0);    // cannot even be listed as it is
  // A named pipe must be removed without being opened for reading, which could wait for a writer
  // that never comes.
  ASSERT_EQ(::mkfifo((top + "/fifo").c_str(), 0600), 0);
  log_capture log;
  EXPECT_TRUE(files().rmdir(top));
  EXPECT_FALSE(files().exists(top));
  EXPECT_TRUE(log.lines().empty());
  // Asked only after the log was found empty, so that check covers the successful removal alone.
  EXPECT_FALSE(files().rmdir(top));  // missing
}

TEST_F(FsTest, RmdirNeverFollowsSymbolicLinks) {
  const std::string away = at("away");
  ASSERT_TRUE(files().mkdir(away + "/sub"));
  write_text(away + "/keep", "k");
  write_text(away + "/sub/keep", "k");
  // The unusual mode is a marker: a walk that restored rights through a link would change it, and
  // the check at the end would notice.
  ASSERT_EQ(::chmod((away + "/keep").c_str(), 0400), 0);
  const std::string top = at("tree");
  ASSERT_TRUE(files().mkdir(top + "/inner"));
  ASSERT_EQ(::symlink(away.c_str(), (top + "/folder_link").c_str()), 0);
  ASSERT_EQ(::symlink(away.c_str(), (top + "/inner/folder_link").c_str()), 0);
  // Links lie at the top level and one level down, to folders and to a file, so the walk meets
  // them at more than one depth. Each has to be removed as a link.
  ASSERT_EQ(::symlink((away + "/keep").c_str(), (top + "/file_link").c_str()), 0);

  // A link given as the folder is refused, and what it points to stays.
  ASSERT_EQ(::symlink(away.c_str(), at("top_link").c_str()), 0);
  EXPECT_FALSE(files().rmdir(at("top_link")));
  EXPECT_TRUE(files().exists(at("top_link")));

  EXPECT_TRUE(files().rmdir(top));
  EXPECT_FALSE(files().exists(top));
  EXPECT_EQ(read_file(away + "/keep"), "k");
  EXPECT_EQ(read_file(away + "/sub/keep"), "k");
  // The content is intact and so are the modes, which shows that rights were not changed through
  // the links either.
  EXPECT_EQ(mode_of(away + "/keep"), 0400u);
  EXPECT_EQ(mode_of(away), 0700u);
}

// Root may delete anything, which would hide the rights the walk has to take back; a child
// process drops to an ordinary user for this one.
TEST_F(FsTest, RmdirAsAnOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t nobody = 65534;
  // mkdtemp makes the folder 0700. Adding search permission lets the other user pass through it to
  // the tree without being able to list it.
  ASSERT_EQ(::chmod(root_.c_str(), 0711), 0);
  const std::string top = at("tree");
  ASSERT_TRUE(files().mkdir(top + "/a/b"));
  ASSERT_TRUE(files().mkdir(top + "/owned_by_root"));
  write_text(top + "/a/b/deep", "d");
  write_text(top + "/owned_by_root/stuck", "s");
  // The empty text stands for the tree itself. The folder owned_by_root and its file are left out
  // on purpose, so that the walk meets something it may not delete.
  for (const char* p : {"", "/a", "/a/b", "/a/b/deep"}) ASSERT_EQ(::chown((top + p).c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chmod((top + "/a/b/deep").c_str(), 0400), 0);
  ASSERT_EQ(::chmod((top + "/a/b").c_str(), 0500), 0);
  ASSERT_EQ(::chmod((top + "/a").c_str(), 0000), 0);
  // The other user can enter and list this folder but not write in it, so the file inside cannot
  // be unlinked.
  ASSERT_EQ(::chmod((top + "/owned_by_root").c_str(), 0755), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: once the user id is given up, the process no longer has the right to
    // change its groups. Status 100 cannot be confused with the results below, which are at most
    // 3.
    if (::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0) ::_exit(100);
    // The child has its own memory after the fork, so it must capture its own log and hand its
    // findings back through the exit status. It leaves by _exit, which skips the fixture's
    // clean-up; that belongs to the parent.
    log_capture log;
    const bool removed = files().rmdir(top);
    const bool warned = log.logged("unable to delete " + top + "/owned_by_root/stuck", kavrone::log::warning);
    ::_exit((removed ? 1 : 0) | (warned ? 2 : 0));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The folder stays because of the one file it could not delete; the rest went.
  EXPECT_EQ(WEXITSTATUS(status), 2);
  // Status 2 means that the warning was logged and the folder was not removed. The walk still has
  // to carry on past the failure and delete the rest.
  EXPECT_FALSE(files().exists(top + "/a"));
  EXPECT_EQ(read_file(top + "/owned_by_root/stuck"), "s");
}

TEST_F(FsTest, RmdirDescendsABoundedDepth) {
  std::string chain;
  // Builds one folder level for each step of allowed depth. A tree with exactly that many levels
  // below its top is removed, and one level more makes the call fail.
  for (int i = 0; i < fs::rmdir_depth; ++i) chain += "/d";
  ASSERT_TRUE(files().mkdir(at("fits") + chain));
  write_text(at("fits") + chain + "/f", "x");
  EXPECT_TRUE(files().rmdir(at("fits")));
  EXPECT_FALSE(files().exists(at("fits")));

  ASSERT_TRUE(files().mkdir(at("too_deep") + chain + "/d"));
  write_text(at("too_deep") + chain + "/d/f", "x");
  EXPECT_FALSE(files().rmdir(at("too_deep")));
  // The file below the limit is untouched; the walk does not go deeper than the bound to reach it.
  EXPECT_TRUE(files().is_file(at("too_deep") + chain + "/d/f"));
}

TEST_F(FsTest, RmdirOfAFileIsRefused) {
  write_text(at("f"), "x");
  EXPECT_FALSE(files().rmdir(at("f")));
  EXPECT_TRUE(files().exists(at("f")));
}

// ---------------------------------------------------------------------------------------
// streams

TEST_F(FsTest, CreateOnlyMakesANewPrivateFile) {
  {
    // The inner scope releases the stream, so the file is closed before it is examined.
    auto out = files().create_only(at("new"));
    ASSERT_TRUE(out);
  }
  EXPECT_TRUE(files().is_file(at("new")));
  EXPECT_EQ(files().size(at("new")), 0u);
  // Exactly the owner's read and write rights, set by the creating call, so that there is no
  // moment when others could open the file.
  EXPECT_EQ(mode_of(at("new")), 0600u);

  log_capture log;
  write_text(at("old"), "kept");
  EXPECT_FALSE(files().create_only(at("old")));
  EXPECT_TRUE(log.logged("exclusive open failed: File exists (17)"));
  EXPECT_EQ(read_file(at("old")), "kept");
  EXPECT_FALSE(files().create_only(at("no/folder/f")));
  EXPECT_EQ(log.errors().size(), 2u);
}

TEST_F(FsTest, OpenModes) {
  ASSERT_EQ(::mkdir(at("folder").c_str(), 0700), 0);
  log_capture log;
  EXPECT_FALSE(files().open(at("missing"), "rb"));
  EXPECT_FALSE(files().open(at("folder"), "rb"));
  EXPECT_FALSE(files().open(at("f"), "q"));
  EXPECT_FALSE(files().open(at("f"), ""));
  EXPECT_FALSE(files().open(at("f"), "rx"));
  // The modes refused above, "q", an empty one and "rx", must be rejected before the file system
  // is touched. A leftover file would mean the mode was examined too late.
  EXPECT_FALSE(files().exists(at("f")));
  {
    // Leaving this scope drops the last reference, which closes the stream and flushes its buffer.
    // Without that, the later read might not see the written bytes.
    auto out = files().open(at("f"), "wb");
    ASSERT_TRUE(out);
    EXPECT_TRUE(files().write(out, "hello", 5));
  }
  EXPECT_EQ(mode_of(at("f")), 0600u);
  {
    auto out = files().open(at("f"), "ab");
    ASSERT_TRUE(out);
    EXPECT_TRUE(files().write(out, " world", 6));
  }
  EXPECT_EQ(read_file(at("f")), "hello world");
  // The x asks for a new file, and this one exists.
  EXPECT_FALSE(files().open(at("f"), "wx"));
  EXPECT_FALSE(files().write(fs::stream_t{}, "x", 1));
  EXPECT_FALSE(files().write(files().open(at("f"), "rb"), "x", 1));  // not open for writing
  // None of the failures in this test logs anything: open and write report through their results
  // alone, unlike create_only.
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(FsTest, ReadHandsOverPiecesOfAtMost32767Bytes) {
  const std::string content = kavrone::test::generated_bytes(70'000);
  write_text(at("f"), content);
  auto in = files().open(at("f"), "rb");
  ASSERT_TRUE(in);
  std::vector<std::size_t> pieces;
  std::string got;
  files().read(in, [&](const std::uint8_t* p, std::size_t n) {
    pieces.push_back(n);
    got.append(reinterpret_cast<const char*>(p), n);
  });
  // 70'000 is twice 32'767 plus 4'466. Full pieces come first and the remainder last, with no
  // empty piece at the end.
  EXPECT_EQ(pieces, (std::vector<std::size_t>{32'767, 32'767, 4'466}));
  EXPECT_EQ(got, content);

  // From the stream's position; nothing at all from an exhausted or null stream.
  ASSERT_EQ(std::fseek(in.get(), 69'990, SEEK_SET), 0);
  got.clear();
  files().read(in, [&](const std::uint8_t* p, std::size_t n) { got.append(reinterpret_cast<const char*>(p), n); });
  EXPECT_EQ(got, content.substr(69'990));
  // The previous read left the stream at its end. The callable must not be called even once with a
  // length of zero, since a receiver could take that for data.
  int calls = 0;
  files().read(in, [&](const std::uint8_t*, std::size_t) { ++calls; });
  files().read(fs::stream_t{}, [&](const std::uint8_t*, std::size_t) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST_F(FsTest, ReadAllReleasesStreamAndCallable) {
  write_text(at("f"), "abc");
  auto in = files().open(at("f"), "rb");
  ASSERT_TRUE(in);
  auto token = std::make_shared<int>(0);
  // Weak pointers observe both objects without keeping them alive, so they can show whether
  // anything else still holds on.
  std::weak_ptr<std::FILE> stream_alive = in;
  std::weak_ptr<int> callable_alive = token;
  std::string got;
  // Both are moved in, leaving the test with no reference of its own. If read_all kept the stream
  // or the callable after returning, the file would stay open and whatever the callable captured
  // would live on.
  files().read_all(std::move(in), [&got, token = std::move(token)](const std::uint8_t* p, std::size_t n) {
    got.append(reinterpret_cast<const char*>(p), n);
  });
  EXPECT_EQ(got, "abc");
  EXPECT_TRUE(stream_alive.expired());
  EXPECT_TRUE(callable_alive.expired());
}

// ---------------------------------------------------------------------------------------
// locks

TEST_F(FsTest, SecondLockThroughAnotherHandleFailsAtOnce) {
  write_text(at("lockfile"), "x");
  auto first = files().open(at("lockfile"), "r+b");
  auto second = files().open(at("lockfile"), "r+b");
  ASSERT_TRUE(first && second);
  log_capture log;
  // These locks belong to the open file description and not to the process. That is why two
  // handles in one process can conflict; with traditional fcntl locks both requests would succeed
  // here.
  ASSERT_TRUE(files().lock(first));
  EXPECT_TRUE(files().lock(first));  // the same handle may take it again
  EXPECT_FALSE(files().lock(second));
  EXPECT_TRUE(log.contains("fcntl(F_OFD_SETLK, F_WRLCK) failed: Resource temporarily unavailable (11)"));
  EXPECT_TRUE(files().unlock(first));
  EXPECT_TRUE(files().lock(second));
  EXPECT_FALSE(files().lock(first));

  // Closing the stream lets the lock go.
  second.reset();
  EXPECT_TRUE(files().lock(first));
  // Only the two refused requests are logged; taking the lock again through the same handle is not
  // an error.
  EXPECT_EQ(log.errors().size(), 2u);
}

TEST_F(FsTest, LockOfABadHandle) {
  write_text(at("f"), "x");
  log_capture log;
  EXPECT_FALSE(files().lock(fs::stream_t{}));
  // Opening a missing file gives a null stream, so this is the same case as the empty one above,
  // reached the way a caller would meet it.
  EXPECT_FALSE(files().unlock(files().open(at("missing"), "rb")));
  EXPECT_EQ(log.count_ending("bad handle"), 2u);
  // An exclusive lock needs a stream open for writing.
  EXPECT_FALSE(files().lock(files().open(at("f"), "rb")));
  EXPECT_THAT(log.errors().back(), HasSubstr("Bad file descriptor"));
}

// ---------------------------------------------------------------------------------------
// private folders and files

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  // Lists folders as well as files and does not use the code under test, so leftovers of any kind
  // show up.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

TEST_F(FsTest, PrivateFolderRefusesWhatOthersCouldControl) {
  ASSERT_EQ(::mkdir(at("elsewhere").c_str(), 0755), 0);
  struct folder_case {
    const char* name;
    mode_t made;  // 0: not made; S_IFLNK: a link to "elsewhere"; S_IFREG: a file
    // A folder that others could only read is narrowed to 0700 and accepted. One that others could
    // write in is refused and left as it was, because narrowing it now would not undo what they
    // may have put there. The sticky bit makes no difference.
    bool accepted;
    mode_t after;  // the mode left at the path (lstat)
    const char* logged;
  };
  const folder_case cases[] = {
      {"missing/nested", 0, true, 0700, ""},
      {"own", 0700, true, 0700, ""},
      {"readable", 0755, true, 0700, ""},  // narrowed
      {"group_writable", 0770, false, 0770, "others may write in it (mode 0770)"},
      {"world_writable", 0777, false, 0777, "others may write in it (mode 0777)"},
      {"sticky_shared", 01777, false, 01777, "others may write in it (mode 1777)"},
      {"link", S_IFLNK, false, 0777, "it is a symbolic link"},
      {"link_with_slash/", S_IFLNK, false, 0777, "it is a symbolic link"},
      {"file", S_IFREG, false, 0644, "Not a directory"},
  };
  for (const auto& c : cases) {
    const std::string p = at(c.name);
    // With a trailing slash, lstat would follow the link and examine its target. The slash is
    // removed for the test's own calls, while the code under test still receives it.
    const std::string bare = p.back() == '/' ? p.substr(0, p.size() - 1) : p;
    if (c.made == S_IFLNK) {
      ASSERT_EQ(::symlink(at("elsewhere").c_str(), bare.c_str()), 0) << c.name;
    } else if (c.made == S_IFREG) {
      write_text(bare, "x");
      ASSERT_EQ(::chmod(bare.c_str(), 0644), 0);
    } else if (c.made != 0) {
      ASSERT_EQ(::mkdir(bare.c_str(), 0700), 0);
      // The mode given to mkdir is reduced by the umask, so the exact bits are set in a second
      // call.
      ASSERT_EQ(::chmod(bare.c_str(), c.made), 0);
    }
    log_capture log;
    EXPECT_EQ(files().private_folder(p), c.accepted) << c.name;
    EXPECT_EQ(mode_of(bare), c.after) << c.name;
    if (c.accepted) {
      EXPECT_TRUE(log.errors().empty()) << c.name;
    } else {
      // Exactly one error, which must give both the reason and the path, so that an administrator
      // can find the folder.
      ASSERT_EQ(log.errors().size(), 1u) << c.name;
      EXPECT_THAT(log.errors().front(), HasSubstr(c.logged)) << c.name;
      EXPECT_THAT(log.errors().front(), HasSubstr(bare)) << c.name;
    }
  }
  // What the link led to was left alone.
  EXPECT_EQ(mode_of(at("elsewhere")), 0755u);
}

TEST_F(FsTest, PrivateFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  ASSERT_EQ(::mkdir(at("theirs").c_str(), 0700), 0);
  ASSERT_EQ(::chown(at("theirs").c_str(), 65534, 65534), 0);
  log_capture log;
  EXPECT_FALSE(files().private_folder(at("theirs")));
  EXPECT_TRUE(log.contains("it belongs to user 65534, not to us"));
  const std::string file = at("theirs") + "/secret";
  // Writing a private file applies the same check to the containing folder first, so nothing is
  // created in a folder that belongs to someone else.
  EXPECT_EQ(files().write_private(file, "s", fs::publish_t::replace), fs::written_t::failed);
  EXPECT_FALSE(files().exists(file));
}

TEST_F(FsTest, WritePrivateReplacesWholeAndNeverThroughALink) {
  const std::string folder = at("store");
  const std::string file = folder + "/data.json";
  // Even under a umask that would take the owner's own rights.
  const mode_t old_mask = ::umask(0277);
  // Under this umask a plain creation would give the file 0400 and the folder 0500. Expecting
  // exactly 0600 and 0700 means the modes have to be set explicitly. The mask applies to the whole
  // process and is put back right after the call.
  EXPECT_EQ(files().write_private(file, "first", fs::publish_t::replace), fs::written_t::written);
  ::umask(old_mask);
  EXPECT_EQ(read_file(file), "first");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);

  // A link planted at the name is replaced by the file; its target keeps what it had.
  write_text(at("target"), "untouched");
  ASSERT_EQ(::unlink(file.c_str()), 0);
  ASSERT_EQ(::symlink(at("target").c_str(), file.c_str()), 0);
  EXPECT_EQ(files().write_private(file, "second", fs::publish_t::replace), fs::written_t::written);
  EXPECT_EQ(mode_of(file), 0600u);  // lstat: a file now, not the link
  EXPECT_EQ(read_file(file), "second");
  EXPECT_EQ(read_file(at("target")), "untouched");
  // The temporary file used for replacing is gone, and the name holds only the new content.
  EXPECT_THAT(names_in(folder), UnorderedElementsAre("data.json"));

  log_capture log;
  // The folder was fine for the earlier writes. Opening it to everyone now shows that it is
  // checked again on each call, not only when it is made.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  EXPECT_EQ(files().write_private(file, "third", fs::publish_t::replace), fs::written_t::failed);
  EXPECT_EQ(read_file(file), "second");
  EXPECT_TRUE(log.contains("others may write in it"));
  EXPECT_EQ(files().write_private(folder + "/", "x", fs::publish_t::replace), fs::written_t::failed);
}

// Writers that race for one name with keep_existing: exactly one wins, and the file is whole.
TEST_F(FsTest, WritePrivateKeepsTheFirstOfRacingWriters) {
  const std::string file = at("id/identity.pem");
  constexpr int writers = 8;
  // Every result starts as failed, so a writer that did not report anything cannot pass for a
  // winner or a loser.
  std::vector<fs::written_t> results(writers, fs::written_t::failed);
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i) {
    threads.emplace_back([&, i] {
      // Each thread fills the file with its own letter, so the content tells who won, and stores
      // its result in its own slot, so no lock is needed. i is captured by value because the loop
      // goes on changing it.
      results[i] = files().write_private(file, std::string(100000, static_cast<char>('a' + i)), fs::publish_t::keep_existing);
    });
  }
  for (auto& t : threads) t.join();
  const std::string kept = read_file(file);
  ASSERT_EQ(kept.size(), 100000u);
  for (int i = 0; i < writers; ++i) {
    // The whole content is compared. A mixture of two writers would match none of them, and then
    // no thread would be expected to have written.
    const bool mine = kept == std::string(100000, static_cast<char>('a' + i));
    EXPECT_EQ(results[i], mine ? fs::written_t::written : fs::written_t::existing) << i;
  }
  EXPECT_EQ(std::count(results.begin(), results.end(), fs::written_t::written), 1);
  EXPECT_THAT(names_in(at("id")), UnorderedElementsAre("identity.pem"));
  EXPECT_EQ(mode_of(file), 0600u);
  // A link at the name counts as something there: it is neither followed nor replaced.
  write_text(at("target"), "untouched");
  ASSERT_EQ(::symlink(at("target").c_str(), at("id/linked").c_str()), 0);
  // With keep_existing a link is reported as existing even though nothing was read through it, so
  // this result does not promise a readable file at the name.
  EXPECT_EQ(files().write_private(at("id/linked"), "x", fs::publish_t::keep_existing), fs::written_t::existing);
  EXPECT_EQ(read_file(at("target")), "untouched");
}

TEST_F(FsTest, PrivateFileNeverFollowsALink) {
  write_text(at("target"), "t");
  ASSERT_EQ(::chmod(at("target").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir(at("folder").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  write_text(at("wide"), "w");
  ASSERT_EQ(::chmod(at("wide").c_str(), 0644), 0);
  ASSERT_EQ(::symlink(at("target").c_str(), at("link").c_str()), 0);
  ASSERT_EQ(::symlink(at("nowhere").c_str(), at("dangling").c_str()), 0);
  struct file_case {
    const char* name;
    bool accepted;
    bool created;
    const char* logged;
  };
  const file_case cases[] = {
      {"new", true, true, ""},
      {"wide", true, false, ""},
      {"link", false, false, "it is a symbolic link"},
      {"dangling", false, false, "it is a symbolic link"},
      {"folder", false, false, "it is not a regular file"},
      {"fifo", false, false, "it is not a regular file"},  // and no wait for a writer
      {"no/folder/f", false, false, "No such file or directory"},
  };
  for (const auto& c : cases) {
    log_capture log;
    // Starts as the opposite of what is expected, so the call has to set the flag in every case,
    // including the refused ones.
    bool created = !c.created;
    EXPECT_EQ(files().private_file(at(c.name), &created), c.accepted) << c.name;
    EXPECT_EQ(created, c.created) << c.name;
    if (c.accepted) {
      // Covers both ways of being accepted: a new file is made with 0600, and the existing one is
      // narrowed from 0644.
      EXPECT_EQ(mode_of(at(c.name)), 0600u) << c.name;
    } else {
      EXPECT_TRUE(log.contains(c.logged)) << c.name << ": " << (log.errors().empty() ? "" : log.errors().front());
    }
  }
  EXPECT_EQ(read_file(at("wide")), "w");
  EXPECT_EQ(mode_of(at("target")), 0644u);
  // Opening a dangling link for creation would make its target; the missing file shows that this
  // did not happen.
  EXPECT_FALSE(files().exists(at("nowhere")));
}

TEST(FsInstance, OneObjectForEveryThread) {
  std::vector<fs*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the vector is never resized, so the threads need
  // no lock. Joining them before the comparison makes their writes visible.
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &fs::instance(); });
  for (auto& t : threads) t.join();
  for (fs* f : seen) EXPECT_EQ(f, &fs::instance());
}

}  // namespace
