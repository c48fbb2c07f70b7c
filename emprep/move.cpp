// Moving files and trees into user storage. Nothing here goes through a
// shell or follows a link: mode, owner and date are set on the open file,
// sources open with O_NOFOLLOW, destinations are created exclusively, and a
// source is removed only once its copy is complete and on disk.
#include <cutils/properties.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "emlog.h"

namespace emprep {

static_assert(sizeof(off_t) == 8, "file sizes and offsets must be 64-bit");

void* FileOps::allocate(size_t size) { return malloc(size); }
void FileOps::release(void* buffer) { free(buffer); }
ssize_t FileOps::read(int fd, void* buffer, size_t size) { return ::read(fd, buffer, size); }
ssize_t FileOps::write(int fd, const void* buffer, size_t size) { return ::write(fd, buffer, size); }
int FileOps::fdatasync(int fd) { return ::fdatasync(fd); }
int FileOps::close(int fd) { return ::close(fd); }

namespace {

FileOps g_real_file_ops;

FileOps& file_ops(const Environment& env) { return env.file_ops ? *env.file_ops : g_real_file_ops; }

// "%s/%s" into a path buffer; false when it would not fit, since a cut path
// names another file.
bool join_path(char (&out)[kPathMax], const char* dir, const char* name) {
  int n = snprintf(out, sizeof out, "%s/%s", dir, name);
  return n >= 0 && static_cast<size_t>(n) < sizeof out;
}

void read_property(const Environment& env, const char* key, const char* def,
                   char (&value)[PROPERTY_VALUE_MAX]) {
  memset(value, 0, sizeof value);
  if (env.property_get)
    env.property_get(key, value, def);
  else
    snprintf(value, sizeof value, "%s", def);
  value[sizeof value - 1] = '\0';
}

void fix_mode_and_owner(const Environment& env, int fd, const char* path) {
  if (fchmod(fd, kMovedMode) != 0) EMLOGE(env, "chmod %s Error:%s", path, strerror(errno));
  OwnerIds ids = env.media_rw_ids ? env.media_rw_ids() : OwnerIds{kAidMediaRw, kAidMediaRw};
  errno = 0;
  int rc = env.set_owner ? env.set_owner(fd, path, ids.uid, ids.gid) : fchown(fd, ids.uid, ids.gid);
  if (rc != 0) EMLOGE(env, "chown %s Error:%s", path, strerror(errno));
}

// Writes all of `size` bytes; returns how many were written before a failure.
ssize_t write_all(FileOps& io, int fd, const char* data, ssize_t size) {
  ssize_t done = 0;
  while (done < size) {
    ssize_t n = io.write(fd, data + done, static_cast<size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

// Creates (or reuses) a destination directory and gives it the moved mode and
// owner; false when the name is not a real directory, so nothing is written
// through a planted link.
bool prepare_destination_dir(const Environment& env, const char* dst) {
  mkdir(dst, kNewDirMode);  // may already exist from an earlier run
  int fd = open(dst, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    EMLOGE(env, "open %s error:%s", dst, strerror(errno));
    return false;
  }
  fix_mode_and_owner(env, fd, dst);
  close(fd);
  return true;
}

}  // namespace

int fbe_set_build_date(const Environment& env, int fd) {
  char value[PROPERTY_VALUE_MAX];
  read_property(env, "ro.build.date.utc", "1384936600", value);
  long long seconds = strtoll(value, nullptr, 10);
  if (seconds > std::numeric_limits<time_t>::max()) seconds = std::numeric_limits<time_t>::max();
  if (seconds < std::numeric_limits<time_t>::min()) seconds = std::numeric_limits<time_t>::min();
  // The property is the build instant in UTC seconds; it is stamped as is.
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  if (futimens(fd, times) != 0) {
    EMLOGD(env, "utime Error:%s", strerror(errno));
    return -1;
  }
  return 0;
}

int fbe_copy_file(const Environment& env, const char* src, const char* dst) {
  FileOps& io = file_ops(env);
  char* buffer = static_cast<char*>(io.allocate(kCopyBufferSize));
  if (!buffer) {
    EMLOGD(env, "malloc Error:%s", strerror(ENOMEM));
    EMLOGD(env, "fsize %d Error:%s", 1, strerror(ENOMEM));
    return -1;
  }

  struct stat st;
  off_t fsize = lstat(src, &st) == 0 ? st.st_size : 0;
  EMLOGE(env, "copy %s > %s fsize:%lld", src, dst, static_cast<long long>(fsize));

  // O_NONBLOCK: opening a FIFO put in the file's place must not hang the run.
  int in = open(src, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) {
    int err = errno;
    EMLOGD(env, "open %s Error:%s", src, strerror(err));
    if (fsize != 0) EMLOGD(env, "fsize %lld Error:%s", static_cast<long long>(fsize), strerror(err));
    io.release(buffer);
    return -1;
  }
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    EMLOGE(env, "open %s Error:not a regular file", src);
    close(in);
    io.release(buffer);
    return -1;
  }
  fsize = st.st_size;

  // A planted link or stale file is removed; the exclusive create then
  // refuses anything that appears in its place meanwhile.
  unlink(dst);
  int out = open(dst, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0);
  if (out < 0) {
    int err = errno;
    EMLOGD(env, "open %s Error:%s", dst, strerror(err));
    close(in);
    io.release(buffer);
    if (fsize != 0) EMLOGD(env, "fsize %lld Error:%s", static_cast<long long>(fsize), strerror(err));
    return -1;
  }
  if (ftruncate(out, fsize) != 0) EMLOGD(env, "ftruncate %s Error:%s", dst, strerror(errno));

  off_t remaining = fsize;
  int err = 0;
  while (remaining > 0) {
    size_t want =
        remaining < static_cast<off_t>(kCopyBufferSize) ? static_cast<size_t>(remaining) : kCopyBufferSize;
    ssize_t got = io.read(in, buffer, want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      err = got < 0 ? errno : EIO;
      EMLOGD(env, "read %s Error:%s", src, strerror(err));
      break;
    }
    errno = 0;
    ssize_t put = write_all(io, out, buffer, got);
    if (put < got) {
      err = errno ? errno : EIO;
      EMLOGD(env, "write %s Error:%s (%lld,%lld)", dst, strerror(err), static_cast<long long>(got),
             static_cast<long long>(put));
      break;
    }
    remaining -= got;
  }

  bool complete = remaining == 0;
  if (complete && io.fdatasync(out) != 0) {
    err = errno;
    EMLOGE(env, "fdatasync %s Error:%s", dst, strerror(err));
    complete = false;
  }
  if (complete) {
    fix_mode_and_owner(env, out, dst);
    fbe_set_build_date(env, out);
  }
  if (io.close(out) != 0 && complete) {
    err = errno;
    EMLOGE(env, "close %s Error:%s", dst, strerror(err));
    complete = false;
  }
  close(in);
  io.release(buffer);

  if (!complete) {
    if (remaining != 0) EMLOGD(env, "fsize %lld Error:%s", static_cast<long long>(remaining), strerror(err));
    // A partial copy must not pass for the file; the source stays.
    unlink(dst);
    return -1;
  }
  return 0;
}

int copy_files_before_init(const Environment& env, const char* src, const char* dst) {
  if (fbe_copy_file(env, src, dst) != 0) return -1;
  if (unlink(src) != 0) EMLOGE(env, "remove %s Error:%s", src, strerror(errno));
  return 0;
}

int copy_file_loop(const Environment& env, const char* src_dir, const char* dst_dir) {
  EMLOGE(env, "enter src_dir: %s", src_dir);
  if (access(src_dir, F_OK) != 0) {
    EMLOGE(env, "access %s error:%s", src_dir, strerror(errno));
    return -1;
  }
  int dir_fd = open(src_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* dir = dir_fd >= 0 ? fdopendir(dir_fd) : nullptr;
  if (!dir) {
    int err = errno;
    if (dir_fd >= 0) close(dir_fd);
    EMLOGE(env, "open %s error:%s", src_dir, strerror(err));
    return -1;
  }

  char src[kPathMax];
  char dst[kPathMax];
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    if (!join_path(src, src_dir, name) || !join_path(dst, dst_dir, name)) {
      EMLOGE(env, "path too long, %s/%s skipped", src_dir, name);
      continue;
    }
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      EMLOGE(env, "stat %s error:%s", src, strerror(errno));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      EMLOGE(env, "mkdir %s", dst);
      if (prepare_destination_dir(env, dst)) copy_file_loop(env, src, dst);
    } else if (S_ISREG(st.st_mode)) {
      copy_files_before_init(env, src, dst);
    } else {
      // Links, devices, FIFOs and sockets stay where they are.
      EMLOGE(env, "skip %s: not a regular file or directory", src);
    }
  }
  closedir(dir);
  rmdir(src_dir);  // succeeds only when everything was moved
  return 0;
}

}  // namespace emprep
