// What the QOPT operators share: the task batch that runs a launcher's tasks
// on the backend's pool, checked workspace scratch, and the work split of the
// launch pattern.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "cpu_split.h"
#include "requant_fit.h"
#include "thread_pool.h"

struct _vtensor_;
struct _workspace_;

// The layer name as log lines show it ("" for NULL).
inline const char* qopt_layer(const char* name) { return name ? name : ""; }

// Logs "<name>: <why>, Errorcode = 0x..." under `source` and returns
// ERR_QOPT_PARAM.
int32_t qopt_refuse(const char* source, const char* name, const char* why);

// The pool QOPT's tasks run on (cpu_pool), or NULL.
ZEST::WorkersPool* qopt_pool(_workspace_* ws);

// The tasks of one launcher call, each a cpu_task built in the batch's own
// storage: task i < count - 1 runs on pool worker i, the last on the calling
// thread (all on the calling thread without a pool). Results never depend on
// the task count.
class qopt_task_batch {
 public:
  static constexpr int kMaxTasks = 32;
  static constexpr std::size_t kTaskBytes = 256;

  explicit qopt_task_batch(_workspace_* ws) : ws_(ws) {}
  ~qopt_task_batch();
  qopt_task_batch(const qopt_task_batch&) = delete;
  qopt_task_batch& operator=(const qopt_task_batch&) = delete;

  // Tasks a launcher makes for `work` units: the workspace's thread count
  // (1..kMaxTasks), fewer when a task would get less than `grain` units, as
  // handing a task to a worker costs about as much as microseconds of kernel.
  static int parts(const _workspace_* ws, int64_t work, int64_t grain);

  template <class T, class... A>
  void add(A&&... args) {
    static_assert(sizeof(T) <= kTaskBytes, "task record too large for the batch");
    static_assert(alignof(T) <= alignof(std::max_align_t), "over-aligned task record");
    if (count_ == kMaxTasks) return;  // parts() never asks for more
    tasks_[count_] = new (storage_[count_]) T(std::forward<A>(args)...);
    ++count_;
  }
  // Runs every task added and waits for all of them.
  void run();

 private:
  _workspace_* ws_;
  int count_ = 0;
  ZEST::Task* tasks_[kMaxTasks];
  alignas(std::max_align_t) unsigned char storage_[kMaxTasks][kTaskBytes];
};

// Grains: multiply-accumulates (or window cells) and elements per task.
constexpr int64_t QOPT_MAC_GRAIN = int64_t{1} << 16;
constexpr int64_t QOPT_ELEMENT_GRAIN = int64_t{1} << 14;

// Test seam: true splits every call into the thread count's tasks whatever
// its size, so that small cases exercise the threaded paths.
void qopt_set_fine_split(bool fine);

// Runs Task(args..., begin, end) on each of `parts` shares of [0, extent), as
// cpu_split_range cuts them, and waits for all of them. Without a pool, or
// without room in the thread's task storage, a batch runs them.
template <class Task, class... A>
void qopt_run_split(_workspace_* ws, int parts, int extent, const A&... args) {
  const cpu_launch done = cpu_launch_split<Task>(ws, parts, extent, [&](void* at, int, int begin, int end) {
    return new (at) Task(args..., begin, end);
  });
  if (done == cpu_launch::pooled) return;
  qopt_task_batch batch(ws);
  for (int i = 0; i < parts; ++i) {
    int begin, end;
    cpu_split_range(i, parts, extent, &begin, &end);
    batch.add<Task>(args..., begin, end);
  }
  batch.run();
}

// Workspace scratch given back at the end of the scope. get() is NULL when
// the size is 0, does not fit the allocator's int, or allocation failed.
class qopt_scratch {
 public:
  qopt_scratch(_workspace_* ws, std::size_t bytes);
  ~qopt_scratch();
  qopt_scratch(const qopt_scratch&) = delete;
  qopt_scratch& operator=(const qopt_scratch&) = delete;

  template <class T>
  T* as() const {
    return static_cast<T*>(ptr_);
  }
  bool ok() const { return ptr_ != nullptr; }

 private:
  _workspace_* ws_;
  void* ptr_ = nullptr;
};

// Logs that `bytes` of scratch could not be had and returns ERR_QOPT_MALLOC.
int32_t qopt_no_memory(const char* source, const char* name, std::size_t bytes);

// How a byte-moving operator carries the input's codes into the output's
// pending quantisation: `same` when they stay as they are, else p.
struct qopt_recoding {
  requant_params p{};
  bool same = false;
};
// False when no requantisation fits.
bool qopt_recode(const _vtensor_* input, const _vtensor_* output, qopt_recoding* r);
// qopt_recode, then the input's codes and the output's buffer (uint8 NHWC).
// 0, or ERR_QOPT_PARAM after an ERROR line under `source`: "<name>: <why>"
// when no requantisation fits.
int32_t qopt_recode_buffers(const char* source, const char* name, const char* why, _vtensor_* input,
                            _vtensor_* output, qopt_recoding* r, const uint8_t** in, uint8_t** out);
