/*
 * Exercises emprep::run against input meant to misdirect it: names with shell syntax, symlinks in
 * source and destination trees, paths that overflow the fixed path buffer, injected I/O faults,
 * destinations that cannot be created, and FIFOs. Each test builds a tree under the fixture's
 * temporary root, runs the tool with the recording environment, then checks file content, modes,
 * recorded owner calls and captured log lines. FaultyOps wraps the default FileOps and reaches the
 * copy through Environment::file_ops, so a test can make one chosen allocation, read, write, sync
 * or close fail.
 */
#include <sys/stat.h>

#include <cerrno>
#include <functional>

#include "emprep_fixture.h"

namespace emtest {
namespace {

// File names a shell would execute or split are moved as plain names, and
// nothing they spell runs.
TEST_F(EmprepTest, HostileNamesAreMovedAndRunNothing) {
  const std::vector<std::string> names = {
      "a'; touch PWNED; '", "b $(touch PWNED)",   "c `touch PWNED`", "d \"quoted\" name",
      "e;touch PWNED",      "f' && touch 'PWNED", "with space",      "g\nnewline",
  };
  // The working directory is moved into the root so that any name reaching a shell would create
  // PWNED where the checks below look; the original directory is restored right after the run,
  // before the checks.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(root.path().c_str()), 0);
  // Each name is used both as a file and inside a directory name, so both the file copy and the
  // directory walk see it.
  for (size_t i = 0; i < names.size(); ++i) {
    root.write("data/oem/" + names[i], "content " + std::to_string(i));
    root.write("data/oem/dir " + names[i] + "/inner", "inner " + std::to_string(i));
  }

  emprep::run(env());
  ASSERT_EQ(chdir(cwd), 0);

  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(root.read("data/media/0/" + names[i]), "content " + std::to_string(i));
    EXPECT_EQ(root.read("data/media/0/dir " + names[i] + "/inner"), "inner " + std::to_string(i));
    // The moved file gets mode 0775 whatever mode the source was written with.
    EXPECT_EQ(root.lstat_of("data/media/0/" + names[i]).st_mode & 07777, 0775u);
    EXPECT_TRUE(owner_recorded("data/media/0/" + names[i]));
  }
  EXPECT_FALSE(root.exists("data/oem"));
  // PWNED is looked for under every directory the tool works in, and at the root that was the
  // working directory.
  for (const char* where : {"PWNED", "data/PWNED", "data/media/0/PWNED", "data/oem/PWNED"})
    EXPECT_FALSE(root.exists(where)) << where;
}

// Links in the source trees are neither copied nor followed, and stay.
TEST_F(EmprepTest, SourceLinksAreNotFollowed) {
  TempDir outside;
  outside.write("secret", "private data");
  outside.write("tree/file", "private tree");
  root.mkdirs("data/tfdata");
  root.mkdirs("data/oem");
  // The marker path and an oem entry both point at the same outside file; a copy through either
  // would put "private data" in the destination.
  root.symlink_to(outside.at("secret"), "data/tfdata/.sdcard_version");
  root.symlink_to(outside.at("secret"), "data/oem/link");
  root.symlink_to(outside.at("tree"), "data/oem/dirlink");
  root.symlink_to("/nonexistent/target", "data/oem/dangling");
  root.write("data/oem/real", "real");

  emprep::run(env());

  // "file" could only appear if the link to the outside tree had been walked.
  for (const char* name : {".sdcard_version", "link", "dirlink", "dangling", "file"})
    EXPECT_FALSE(root.exists(std::string("data/media/0/") + name)) << name;
  EXPECT_EQ(root.read("data/media/0/real"), "real");
  for (const char* link :
       {"data/tfdata/.sdcard_version", "data/oem/link", "data/oem/dirlink", "data/oem/dangling"})
    EXPECT_TRUE(S_ISLNK(root.lstat_of(link).st_mode)) << link;
  EXPECT_EQ(outside.read("secret"), "private data");
  EXPECT_EQ(outside.read("tree/file"), "private tree");
  // The outside file keeps the mode it was written with, so no chmod went through a link.
  EXPECT_EQ(outside.lstat_of("secret").st_mode & 07777, 0644u);
  // A link inside the oem walk is logged as a skip, while the marker link fails at open.
  EXPECT_EQ(logs.count("skip " + root.at("data/oem/link") + ": not a regular file or directory"), 1);
  EXPECT_EQ(logs.count("open " + root.at("data/tfdata/.sdcard_version") + " Error:"), 1) << logs.dump();
}

// Links planted at destination names redirect nothing: the link is replaced
// by the moved file, and a linked directory receives nothing.
TEST_F(EmprepTest, PlantedDestinationLinksRedirectNothing) {
  TempDir outside;
  outside.write("victim", "victim file");
  outside.write("marker_victim", "marker victim");
  outside.mkdirs("victim_dir");
  // A distinct mode of 0600 makes a chmod to 0775 through the link visible.
  chmod(outside.at("victim").c_str(), 0600);
  root.symlink_to(outside.at("victim"), "data/media/0/a.txt");
  root.symlink_to(outside.at("marker_victim"), "data/media/0/.clear_sdcard.ini");
  // A directory link at a destination name: descending through it would put f inside victim_dir.
  root.symlink_to(outside.at("victim_dir"), "data/media/0/sub");
  root.write("data/oem/a.txt", "new a");
  root.write("data/tfdata/.clear_sdcard.ini", "ini");
  root.write("data/oem/sub/f", "sub file");

  emprep::run(env());

  EXPECT_EQ(outside.read("victim"), "victim file");
  EXPECT_EQ(outside.lstat_of("victim").st_mode & 07777, 0600u);
  EXPECT_EQ(outside.read("marker_victim"), "marker victim");
  EXPECT_FALSE(outside.exists("victim_dir/f"));
  // victim_dir was created 0755 by mkdirs, so a chmod to 0775 through the link would show here.
  EXPECT_EQ(outside.lstat_of("victim_dir").st_mode & 07777, 0755u);
  for (const char* moved : {"a.txt", ".clear_sdcard.ini"}) {
    struct stat st = root.lstat_of(std::string("data/media/0/") + moved);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << moved;
    EXPECT_EQ(st.st_mode & 07777, 0775u) << moved;
  }
  EXPECT_EQ(root.read("data/media/0/a.txt"), "new a");
  EXPECT_EQ(root.read("data/oem/sub/f"), "sub file");  // its subtree stays for a later run
  // The link itself stays in place, and nothing from the source subtree is moved into it.
  EXPECT_TRUE(S_ISLNK(root.lstat_of("data/media/0/sub").st_mode));
  // No owner call may name anything under the outside directory.
  for (const auto& call : owner_calls)
    EXPECT_EQ(call.path.find(outside.path()), std::string::npos) << call.path;
}

// A path that does not fit the 256-byte buffer is skipped and its source
// kept; in particular the cut path, which names a sibling, is left alone.
TEST_F(EmprepTest, OverlongPathsAreSkippedNotTruncated) {
  const std::string dst_prefix = root.at("data/media/0/");
  ASSERT_LT(dst_prefix.size(), 200u);
  // dst_prefix plus fits is kPathMax - 1 bytes, leaving one byte for the terminator: a 30-byte
  // prefix with a kPathMax of 256 gives a 225-byte name and a 255-byte path.
  const std::string fits(emprep::kPathMax - 1 - dst_prefix.size(), 'n');  // exactly 255 bytes
  // Cut to kPathMax - 1 bytes, this destination would spell exactly the fitting sibling's path, so
  // truncating instead of skipping would overwrite it.
  const std::string too_long = fits + "X";
  // The destination directory path is kPathMax bytes, one too many, while its source under the
  // four bytes shorter "data/oem/" prefix still fits.
  const std::string long_dir(emprep::kPathMax - dst_prefix.size(), 'd');
  root.write("data/oem/" + fits, "the fitting file");
  root.write("data/oem/" + too_long, "the long file");
  root.write("data/oem/" + long_dir + "/f", "in a long directory");

  emprep::RunReport report;
  emprep::run(env(), &report);

  EXPECT_EQ(root.read("data/media/0/" + fits), "the fitting file");
  EXPECT_FALSE(root.exists("data/oem/" + fits));
  EXPECT_EQ(root.read("data/oem/" + too_long), "the long file");
  EXPECT_EQ(root.read("data/oem/" + long_dir + "/f"), "in a long directory");
  // One error line for the overlong file and one for the overlong directory.
  EXPECT_EQ(logs.count("path too long", ANDROID_LOG_ERROR), 2) << logs.dump();
  // Skipped entries leave the oem pass result at 0.
  EXPECT_EQ(report.oem_result, 0);
}

// A root so long that the device paths do not fit moves nothing.
TEST_F(EmprepTest, OverlongRootMovesNothing) {
  std::string deep;
  while (root.path().size() + deep.size() < emprep::kPathMax) deep += "/" + std::string(40, 'r');
  // The tree is written through the short real root; only the tool is given the long one.
  root.write(deep.substr(1) + "/data/oem/f", "stays");
  emprep::Environment e = env();
  e.root = root.path() + deep;
  emprep::RunReport report;
  // The run still returns 0, with nothing moved and no broadcast requested.
  EXPECT_EQ(emprep::run(e, &report), 0);
  EXPECT_EQ(root.read(deep.substr(1) + "/data/oem/f"), "stays");
  EXPECT_FALSE(report.broadcast_requested);
  EXPECT_GE(logs.count("main(): path too long", ANDROID_LOG_ERROR), 4);
}

// Every way a copy can fail keeps the source whole and leaves no partial
// destination behind.
class FaultyOps : public emprep::FileOps {
 public:
  // Every hook defaults to no fault; a test arms one by assigning its field.
  std::function<bool()> fail_alloc = [] { return false; };
  int fail_read_call = -1, fail_write_call = -1, read_calls = 0, write_calls = 0;
  bool short_write = false, fail_sync = false, fail_close = false;
  int closes_seen = 0;

  void* allocate(size_t size) override { return fail_alloc() ? nullptr : FileOps::allocate(size); }
  ssize_t read(int fd, void* b, size_t n) override {
    // read_calls is compared before it is incremented, so fail_read_call = 1 fails the second
    // read; the default -1 never matches.
    if (read_calls++ == fail_read_call) return errno = EIO, -1;
    return FileOps::read(fd, b, n);
  }
  ssize_t write(int fd, const void* b, size_t n) override {
    int call = write_calls++;
    // A short write is followed by the disk-full error it announces.
    if (short_write && call == fail_write_call) return FileOps::write(fd, b, n / 2);
    // Every write from fail_write_call on fails with ENOSPC, so a retry after the short write
    // cannot succeed either.
    if (fail_write_call >= 0 && call >= fail_write_call) return errno = ENOSPC, -1;
    return FileOps::write(fd, b, n);
  }
  int fdatasync(int fd) override {
    if (fail_sync) {
      errno = EIO;
      return -1;
    }
    return FileOps::fdatasync(fd);
  }
  int close(int fd) override {
    // The descriptor is really closed before the failure is reported, so the fault leaks no
    // descriptor.
    int rc = FileOps::close(fd);
    if (fail_close) {
      errno = EIO;
      return -1;
    }
    return rc;
  }
};

TEST_F(EmprepTest, CopyFailuresKeepTheSource) {
  struct Case {
    const char* name;
    std::function<void(FaultyOps&)> arm;
    const char* log;
    int log_count;  // allocation also fails for the two (absent) markers
  };
  const Case cases[] = {
      {"allocation", [](FaultyOps& o) { o.fail_alloc = [] { return true; }; }, "malloc Error:", 3},
      {"read", [](FaultyOps& o) { o.fail_read_call = 1; }, "read ", 1},
      {"write", [](FaultyOps& o) { o.fail_write_call = 1; }, "write ", 1},
      {"short write", [](FaultyOps& o) { o.fail_write_call = 1, o.short_write = true; }, "write ", 1},
      {"fdatasync", [](FaultyOps& o) { o.fail_sync = true; }, "fdatasync ", 1},
      {"close", [](FaultyOps& o) { o.fail_close = true; }, "close ", 1},
  };
  // One and a half buffers make the copy take two reads and two writes, so a fault armed on call 1
  // hits the second chunk after the first has reached the destination.
  const std::string data = pattern(emprep::kCopyBufferSize + emprep::kCopyBufferSize / 2, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Captured lines and owner records are reset so each case's counts stand alone.
    logs.clear();
    owner_calls.clear();
    // Rewritten each case; every faulty run must leave it unchanged, as checked below.
    root.write("data/oem/d/file", data);
    FaultyOps ops;
    c.arm(ops);
    emprep::Environment e = env();
    e.file_ops = &ops;
    emprep::RunReport report;
    emprep::run(e, &report);

    EXPECT_TRUE(root.read("data/oem/d/file") == data);
    // No partially written destination file may remain after the failure.
    EXPECT_FALSE(root.exists("data/media/0/d/file"));
    // The source directory is kept because a file in it failed to move.
    EXPECT_TRUE(root.exists("data/oem/d"));
    EXPECT_EQ(logs.count(c.log, ANDROID_LOG_ERROR) + logs.count(c.log, ANDROID_LOG_DEBUG), c.log_count)
        << logs.dump();
    if (std::string(c.name) == "allocation") {
      // Both allocation-failure lines are debug lines.
      EXPECT_EQ(logs.count("malloc Error:", ANDROID_LOG_DEBUG), 3);
      EXPECT_EQ(logs.count("fsize 1 Error:", ANDROID_LOG_DEBUG), 3) << logs.dump();
    }
    if (std::string(c.name) == "write" || std::string(c.name) == "short write") {
      // 1 MiB got through before the failing write.
      EXPECT_EQ(logs.count("fsize " + std::to_string(data.size() - emprep::kCopyBufferSize) + " Error:"), 1)
          << logs.dump();
    }
    if (std::string(c.name) == "short write") {
      // With the 1 MiB buffer the second write carries the 524288-byte remainder, of which the
      // fake writes 262144 before the next call fails; the message reports those two numbers.
      EXPECT_EQ(logs.count("Error:No space left on device (524288,262144)"), 1) << logs.dump();
    }
  }
  // With the faults gone the same tree moves.
  emprep::run(env());
  // The last faulty run left the source whole, so a clean run moves it byte for byte and removes
  // data/oem.
  EXPECT_TRUE(root.read("data/media/0/d/file") == data);
  EXPECT_FALSE(root.exists("data/oem"));
}

// Destinations that cannot be created leave every source in place.
TEST_F(EmprepTest, UnwritableDestinationLosesNothing) {
  // Without data/media no destination has a parent; the checks below show the tool does not
  // recreate it.
  remove_tree(root.at("data/media"));
  root.write("data/tfdata/.sdcard_version", "v");
  root.write("data/oem/f", "f");
  root.write("data/oem/d/g", "g");
  emprep::run(env());
  EXPECT_EQ(root.read("data/tfdata/.sdcard_version"), "v");
  EXPECT_EQ(root.read("data/oem/f"), "f");
  EXPECT_EQ(root.read("data/oem/d/g"), "g");
  EXPECT_FALSE(root.exists("data/media"));
  // A file where a directory should be created keeps that subtree too.
  root.mkdirs("data/media/0");
  // A regular file named d where the walk needs directory d makes mkdir fail for that subtree
  // only; f beside it still moves.
  root.write("data/media/0/d", "a file, not a directory");
  emprep::run(env());
  EXPECT_EQ(root.read("data/oem/d/g"), "g");
  EXPECT_EQ(root.read("data/media/0/d"), "a file, not a directory");
  EXPECT_EQ(root.read("data/media/0/f"), "f");
}

// Special files are skipped without blocking the run.
TEST_F(EmprepTest, FifosAreSkippedWithoutBlocking) {
  root.mkdirs("data/tfdata");
  root.mkdirs("data/oem");
  // Opening a FIFO for reading blocks until a writer appears, so a tool that opened these would
  // hang the test instead of failing it.
  ASSERT_EQ(mkfifo(root.at("data/tfdata/.sdcard_version").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(root.at("data/oem/pipe").c_str(), 0644), 0);
  root.write("data/oem/after", "after");
  emprep::run(env());
  EXPECT_TRUE(S_ISFIFO(root.lstat_of("data/tfdata/.sdcard_version").st_mode));
  EXPECT_TRUE(S_ISFIFO(root.lstat_of("data/oem/pipe").st_mode));
  EXPECT_FALSE(root.exists("data/media/0/.sdcard_version"));
  EXPECT_FALSE(root.exists("data/media/0/pipe"));
  // A regular file beside the FIFO still moves, so the skip does not end the walk.
  EXPECT_EQ(root.read("data/media/0/after"), "after");
}

}  // namespace
}  // namespace emtest
