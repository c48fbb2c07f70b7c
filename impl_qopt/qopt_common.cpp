/*
 * Supplies the pieces the QOPT operators share: a fixed-size batch of tasks, a scoped workspace
 * allocation, and the logging and requantisation helpers whose error codes the operators return.
 * The batch either hands its tasks to the CPU workers pool or runs them in order on the calling
 * thread. A launcher sizes its split with parts(), builds each task in place with add(), then
 * calls run() once. run() sets the count back to zero, so the destructor only destroys tasks that
 * were added and never run. A process-wide flag set through qopt_set_fine_split changes the grain
 * parts() uses.
 */
#include "qopt_common.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "op_entry.h"
#include "thread_pool.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"
#include "zest_memp.h"

ZEST_LOG_SOURCE("impl_qopt/qopt_init");

ZEST::WorkersPool* qopt_pool(_workspace_* ws) { return cpu_pool(ws); }

namespace {
// Process-wide; when true, parts() passes a grain of 0, so small launches also split.
bool g_fine_split = false;
}

void qopt_set_fine_split(bool fine) { g_fine_split = fine; }

int qopt_task_batch::parts(const _workspace_* ws, int64_t work, int64_t grain) {
  // A grain of 0 under the fine split removes the minimum work per task; kMaxTasks keeps the count
  // within the batch's storage.
  return cpu_split_parts(ws, work, g_fine_split ? 0 : grain, kMaxTasks);
}

qopt_task_batch::~qopt_task_batch() {
  // Tasks were built with placement new in storage_, so only their destructors run and nothing is
  // freed.
  for (int i = 0; i < count_; ++i) tasks_[i]->~Task();
}

void qopt_task_batch::run() {
  if (count_ == 0) return;
  // A single task skips the pool and runs on the calling thread.
  ZEST::WorkersPool* pool = count_ > 1 ? qopt_pool(ws_) : nullptr;
  // The pool takes its tasks as a vector: one per thread, kept between calls.
  thread_local std::vector<ZEST::Task*> list;
  bool listed = false;
  if (pool) {
    try {
      // assign can throw when the vector first grows; the catch falls back to running every task
      // on the calling thread instead of failing the launch.
      list.assign(tasks_, tasks_ + count_);
      listed = true;
    } catch (const std::exception&) {
      ZLOG(ZEST_LOG_ERROR, "no memory for the task list; %d tasks run on the calling thread", count_);
    }
  }
  if (listed) {
    pool->Execute(list);  // ends the tasks
    // clear keeps the capacity for this thread's next launch.
    list.clear();
  } else {
    for (int i = 0; i < count_; ++i) {
      tasks_[i]->Run();
      // No pool ends these tasks, so each is destroyed here right after it runs.
      tasks_[i]->~Task();
    }
  }
  // Without this reset the destructor would destroy the tasks a second time.
  count_ = 0;
}

qopt_scratch::qopt_scratch(_workspace_* ws, std::size_t bytes) : ws_(ws) {
  // ws_malloc takes an int, so a size of 0 or one above INT_MAX leaves ptr_ NULL without calling
  // it, and ok() reports false.
  if (bytes == 0 || bytes > static_cast<std::size_t>(INT_MAX)) return;
  ptr_ = ws_malloc(ws, static_cast<int>(bytes));
}

qopt_scratch::~qopt_scratch() {
  if (ptr_) ws_free(ws_, ptr_);
}

int32_t qopt_no_memory(const char* source, const char* name, std::size_t bytes) {
  zest_log(ZEST_LOG_ERROR, 0, source, ZEST_FUNC, __LINE__,
           "%s: no scratch of %zu bytes, Errorcode = 0x%x", name ? name : "", bytes,
           static_cast<unsigned>(ERR_QOPT_MALLOC));
  return ERR_QOPT_MALLOC;
}

int32_t qopt_refuse(const char* source, const char* name, const char* why) {
  zest_log(ZEST_LOG_ERROR, 0, source, ZEST_FUNC, __LINE__, "%s: %s, Errorcode = 0x%x",
           qopt_layer(name), why, static_cast<unsigned>(ERR_QOPT_PARAM));
  return ERR_QOPT_PARAM;
}

bool qopt_recode(const _vtensor_* input, const _vtensor_* output, qopt_recoding* r) {
  // Exact equality of scale and zero point; when both match, the codes pass through unchanged and
  // r->p is not filled.
  r->same = input->scale == output->next_scale && input->zero_point == output->next_zero_point;
  // Otherwise requant_fit_codes fills r->p, and its failure means no requantisation fits.
  return r->same || requant_fit_codes(input->scale, input->zero_point, output->next_scale,
                                      output->next_zero_point, &r->p);
}

int32_t qopt_recode_buffers(const char* source, const char* name, const char* why, _vtensor_* input,
                            _vtensor_* output, qopt_recoding* r, const uint8_t** in, uint8_t** out) {
  // The recoding is checked before any buffer is fetched, so a refused layer converts no data.
  if (!qopt_recode(input, output, r)) return qopt_refuse(source, name, why);
  return op_u8_buffers(source, name, input, output, LAYOUT_NHWC, in, out) ? 0 : ERR_QOPT_PARAM;
}
