// A temporary device root and a recording environment for running emprep.
#pragma once

#include <android/log.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vendor/factory/hardware/tolmem/1.0/FakeTolmEm.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "emprep/emprep.h"
#include "log_capture.h"

namespace emtest {

using ::vendor::factory::hardware::tolmem::V1_0::FakeTolmEm;
using ::vendor::factory::hardware::tolmem::V1_0::TolmEmCall;

// Removes a tree without following links, opening directories up first
// (the tool creates them 0644).
inline void remove_tree(const std::string& path) {
  // lstat, not stat, so a link is unlinked as itself and its target is never entered; a missing
  // path returns quietly.
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // Without read and search permission, opendir and the removals inside would fail and rmdir
    // would leave the directory behind.
    chmod(path.c_str(), 0700);
    if (DIR* d = opendir(path.c_str())) {
      // Names are gathered and the stream closed before recursing, so only one directory stream is
      // open at a time and no entry is removed while readdir walks it.
      std::vector<std::string> names;
      while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
      closedir(d);
      for (const auto& n : names) remove_tree(path + "/" + n);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// A short mkdtemp directory: the tool's 256-byte limit applies to full paths.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/em.XXXXXX";
    const char* p = mkdtemp(tmpl);
    if (!p) ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    // On failure the path points nowhere real; with an empty path, at("x") would yield "/x" at the
    // filesystem root.
    path_ = p ? p : "/nonexistent";
  }
  ~TempDir() { remove_tree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string at(const std::string& rel) const { return path_ + "/" + rel; }

  // Creates each component in turn with mode 0755, ignoring errors such as EEXIST, so calling it
  // on an existing tree is harmless; empty parts from doubled or leading slashes are skipped.
  void mkdirs(const std::string& rel) const {
    std::string cur = path_;
    std::stringstream ss(rel);
    std::string part;
    while (std::getline(ss, part, '/')) {
      if (part.empty()) continue;
      cur += "/" + part;
      mkdir(cur.c_str(), 0755);
    }
  }
  // Parent directories are made first and an existing file is truncated, so a loop can rewrite the
  // same path; the ASSERT returns only from this helper, not from the calling test.
  void write(const std::string& rel, const std::string& content) const {
    auto slash = rel.rfind('/');
    if (slash != std::string::npos) mkdirs(rel.substr(0, slash));
    std::ofstream out(at(rel), std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << rel;
  }
  // A missing file reads as an empty string, so use exists() to test presence.
  std::string read(const std::string& rel) const {
    std::ifstream in(at(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool exists(const std::string& rel) const {
    struct stat st;
    return lstat(at(rel).c_str(), &st) == 0;
  }
  // The struct is zeroed first, so a failed lstat yields mode 0 and later type or mode checks fail
  // instead of reading garbage.
  struct stat lstat_of(const std::string& rel) const {
    struct stat st;
    memset(&st, 0, sizeof st);
    EXPECT_EQ(lstat(at(rel).c_str(), &st), 0) << rel;
    return st;
  }
  void symlink_to(const std::string& target, const std::string& rel) const {
    ASSERT_EQ(symlink(target.c_str(), at(rel).c_str()), 0) << rel;
  }

 private:
  std::string path_;
};

// One recorded set_owner call; the test environment records these instead of changing ownership.
struct OwnerCall {
  std::string path;
  uid_t uid;
  gid_t gid;
};

// Content that differs at every offset, so a misplaced chunk shows.
inline std::string pattern(size_t size, unsigned seed = 1) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  // Each byte is the top byte of a running linear congruential state, so the output is fixed for a
  // given size and seed and can be regenerated for comparison.
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

class EmprepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.mkdirs("data/media/0");
    service = std::make_shared<FakeTolmEm>();
  }

  // The environment a test runs with: fake properties, recorded owner calls
  // (no real chown), the fake service and the platform log (captured).
  emprep::Environment env() {
    emprep::Environment e;
    e.root = root.path();
    e.sleep = [this](unsigned s) { sleeps.push_back(s); };
    // Looks up the fake map, falling back to def (null treated as empty), cuts the value to 91
    // bytes and copies it with its terminator; the returned length excludes the terminator.
    e.property_get = [this](const char* key, char* value, const char* def) {
      auto it = props.find(key);
      std::string v = it != props.end() ? it->second : std::string(def ? def : "");
      v = v.substr(0, 91);
      memcpy(value, v.c_str(), v.size() + 1);
      return static_cast<int>(v.size());
    };
    e.media_rw_ids = [] { return emprep::OwnerIds{4242, 4343}; };
    // fstat confirms the tool passes an open descriptor; the path and ids are only recorded, so
    // tests need no privilege.
    e.set_owner = [this](int fd, const char* path, uid_t uid, gid_t gid) {
      struct stat st;
      EXPECT_EQ(fstat(fd, &st), 0);
      owner_calls.push_back({path, uid, gid});
      return 0;
    };
    // Records each requested instance name and returns whatever service holds at call time, since
    // the member is read through this.
    e.em_service = [this](const std::string& instance) -> std::shared_ptr<emprep::ITolmEm> {
      instances.push_back(instance);
      return service;
    };
    // Passing the text as a "%s" argument keeps a percent sign in a path from being read as a
    // format directive.
    e.log = [](int prio, const char* tag, const char* text) { __android_log_print(prio, tag, "%s", text); };
    return e;
  }

  // True when some set_owner call named this path with the ids media_rw_ids returns above.
  bool owner_recorded(const std::string& rel) const {
    for (const auto& c : owner_calls)
      if (c.path == root.at(rel) && c.uid == 4242 && c.gid == 4343) return true;
    return false;
  }

  TempDir root;
  std::map<std::string, std::string> props;
  std::vector<OwnerCall> owner_calls;
  std::vector<unsigned> sleeps;
  std::vector<std::string> instances;
  std::shared_ptr<FakeTolmEm> service;
  testsupport::LogCapture logs;
};

// The single broadcast request the fake service is expected to record after a successful oem pass.
inline const TolmEmCall kScanRequest{"sendBroadcastFromAtcid", "com.android.providers.media",
                                     "android.intent.action.MEDIA_SCANNER_SCAN_FILE",
                                     "--ed /storage/emulated/0"};

}  // namespace emtest
