// Engineering-mode start-up tool: moves the files a factory or test step left
// under /data into the primary user storage and asks the engineering-mode
// service for a media-scanner broadcast.
//
// Everything the work touches outside the file tree comes through an
// Environment, so the same code runs on the device (root "") and in a test's
// temporary root.
#pragma once

#include <sys/types.h>
#include <vendor/factory/hardware/tolmem/1.0/ITolmEm.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace emprep {

using ::vendor::factory::hardware::tolmem::V1_0::ITolmEm;

// Path buffers hold "%s/%s" of a directory and an entry name.
constexpr size_t kPathMax = 256;
// One heap buffer of this size per file copy.
constexpr size_t kCopyBufferSize = 1 << 20;
// Mode and owner every moved file and directory receives.
constexpr mode_t kMovedMode = 0775;
// Mode a destination directory is created with before its mode is fixed.
constexpr mode_t kNewDirMode = 0644;
// Android id of media_rw, used when the name does not resolve.
constexpr uid_t kAidMediaRw = 1023;

struct OwnerIds {
  uid_t uid;
  gid_t gid;
};

// The system calls of a file copy whose failure would lose data if missed.
// The defaults are the real calls; a test overrides one to inject a fault.
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual void* allocate(size_t size);
  virtual void release(void* buffer);
  virtual ssize_t read(int fd, void* buffer, size_t size);
  virtual ssize_t write(int fd, const void* buffer, size_t size);
  virtual int fdatasync(int fd);
  virtual int close(int fd);
};

struct Environment {
  // Prefix of every device path ("" on the device).
  std::string root;
  std::function<void(unsigned seconds)> sleep;
  // Same contract as property_get; `value` holds 92 bytes.
  std::function<int(const char* key, char* value, const char* default_value)> property_get;
  // Owner of moved files, and the call that gives an open file or directory
  // that owner (`path` names it, for logs and records).
  std::function<OwnerIds()> media_rw_ids;
  std::function<int(int fd, const char* path, uid_t uid, gid_t gid)> set_owner;
  // Finds the engineering-mode service instance; null when there is none.
  std::function<std::shared_ptr<ITolmEm>(const std::string& instance)> em_service;
  // Receives every log line; `tag` may be null.
  std::function<void(int prio, const char* tag, const char* text)> log;
  // Null: the real calls.
  FileOps* file_ops = nullptr;
};

// The device's environment: root "", real sleep, system properties, media_rw
// from the user database (falling back to 1023), fchown, the registered
// ITolmEm service and Android logging.
Environment production_environment();

// What a run did, for callers that want more than the exit status.
struct RunReport {
  std::u16string descriptor;  // engineering-utility interface descriptor
  int oem_result = -1;        // copy_file_loop result of the /data/oem pass
  bool broadcast_requested = false;
  bool broadcast_result = false;
};

// The whole one-shot run: start-up, pause, the two markers, the tfdata and oem
// trees, the broadcast. Always returns 0.
int run(const Environment& env, RunReport* report = nullptr);

// The steps of the run, on full paths (the root already applied).
int qor_get_android_sdk_version(const Environment& env);
std::u16string engineer_utile_descriptor(int sdk_version);
// Moves one regular file; 0 when the destination is complete and the source
// is gone (or could not be removed), -1 when nothing was moved.
int copy_files_before_init(const Environment& env, const char* src, const char* dst);
// Moves a directory tree; -1 when the source directory is missing or cannot be opened.
int copy_file_loop(const Environment& env, const char* src_dir, const char* dst_dir);
// Copies one regular file into a freshly created destination and gives it the
// moved mode, owner and build date; on failure the destination is removed.
int fbe_copy_file(const Environment& env, const char* src, const char* dst);
// Stamps an open file's access and modification times with the build instant.
int fbe_set_build_date(const Environment& env, int fd);
bool startTolmEM(const Environment& env, const std::string& command, const std::string& arg1,
                 const std::string& arg2, const std::string& arg3);
bool sendBroadcastFromAtcid(const Environment& env, const std::string& arg1, const std::string& arg2,
                            const std::string& arg3);

}  // namespace emprep
