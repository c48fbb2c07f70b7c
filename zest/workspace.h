// The engine state of one loaded network, the backend runtime record it owns,
// and the network function types.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct _vtensor_;
struct _workspace_;
struct workers_pools;
struct zest_memp;
struct oclGroupTuneInfo;
class nnnOCLMgr_t;

typedef int32_t (*NET_INIT_FUNC)(_workspace_* ws);
typedef int32_t (*NET_RUN_FUNC)(_workspace_* ws, int32_t reserved);
typedef void (*NET_UNINIT_FUNC)();

// Cost (ms) and checksum of one layer, per implementation id.
struct layer_profile {
  std::map<int32_t, float> cost;
  std::map<int32_t, double> checksum;
};

// Tables keyed by layer name. The comparator lets the front end look a layer
// up by its const char* name without building a string on every call.
template <typename V>
using layer_map = std::map<std::string, V, std::less<>>;

// An operator table entry; each table is called through its own operator
// function type (ops.h).
typedef void (*OPS_ANY_FUNC)();

// Operator table indices into `_workspace_::op_impls`.
enum zest_op_index : int32_t {
  OP_DATA = 0,
  OP_CONV,
  OP_BATCHNORM,
  OP_SCALE,
  OP_RELU,
  OP_MAXPOOLING,
  OP_ESUM,
  OP_INTERP,
  OP_SOFTMAX,
  OP_CONCAT,
  OP_PRELU,
  OP_POWER,
  OP_PADDING,
  OP_DECONV,
  OP_UPSAMPLING,
  OP_AVGPOOLING,
  OP_LEAKY_RELU,
  OP_REORG,
  OP_INNERPRODUCT,
  OP_NOLINEAR_MAP,
  OP_EMUL,
  OP_RESHAPE,
  OP_MUL,
  OP_RCNN_PROPOSAL,
  OP_MASK_POSTPROCESSOR,
  OP_RELUMA,
  OP_DEPTH2SPACE,
  OP_TENSORFLOW_SPLIT,
  OP_PAD,
  OP_SHUFFLECHANNEL,
  OP_SPACE2DEPTH,
  OP_TABLE_COUNT
};

// Backend runtime record owned by the workspace.
struct impl_runtime {
  std::map<int32_t, void*> gemm_contexts;  // gemmlowp context per thread group 0..3
  workers_pools* copt_pools = nullptr;     // float backends' pool registry
  std::map<int32_t, void*> qopt_pools;     // QOPT's ZEST::WorkersPool under key 0
  uint64_t q8_input = 0;
  nnnOCLMgr_t* ocl_mgr = nullptr;
};

struct zest_input_shape {
  int32_t n, c, h, w;
};

struct _workspace_ {
  layer_map<layer_profile> profile;
  layer_map<int32_t> layer_impl;
  layer_map<int32_t> layer_threads;
  int32_t default_impl = 0;
  layer_map<int64_t> layer_params;
  layer_map<int64_t> layer_macs;
  std::array<std::map<int32_t, OPS_ANY_FUNC>, OP_TABLE_COUNT> op_impls;
  std::vector<_vtensor_*> weights;
  std::vector<_vtensor_> blobs;
  std::vector<zest_input_shape> input_shapes;
  std::vector<_vtensor_> inputs;
  std::vector<_vtensor_> outputs;
  layer_map<int32_t> layer_group;
  impl_runtime* runtime = nullptr;
  int32_t nthread = 0;
  zest_memp* memp = nullptr;
  int32_t select_mode = 0;
  bool prepare_run = false;
  bool profile_on = false;
  NET_INIT_FUNC net_init = nullptr;
  NET_UNINIT_FUNC net_uninit = nullptr;
  NET_RUN_FUNC net_run = nullptr;
  const char* model_name = "";
  int32_t input_w = 0;
  int32_t input_h = 0;
  bool use_gpu = false;
  _vtensor_* dummy_tensor = nullptr;
  int32_t call_index = 0;
  int32_t pass_index = 0;
  bool ocl_profiling = false;
  bool ocl_tune = false;
  bool ocl_build_from_source = false;
  bool ocl_save_program = false;
  bool bDumpWeightBias = false;
  bool replay_kernels = true;
  int32_t status = 0;

  _workspace_();
  ~_workspace_();
  _workspace_(const _workspace_&) = delete;
  _workspace_& operator=(const _workspace_&) = delete;

  bool DumpFP16WeightBiasToFile(const char* prefix);
};

// ---- Engine lifecycle ---------------------------------------------------------

int32_t zest_init(int32_t nthread, int32_t enable_hvx, int32_t enable_gpu);
void zest_uninit();
std::string zest_version();

// Stores the network functions, registers every backend named in `filter`
// ('|'-separated) and picks the default implementation. 0, ERR_CORE_NULL_ARG
// or ERR_CORE_PARAM.
int32_t impl_init(_workspace_* ws, NET_INIT_FUNC init, NET_RUN_FUNC run, NET_UNINIT_FUNC uninit,
                  const std::string& filter, int32_t nthread, uint8_t* pool_buf,
                  int32_t pool_size, int32_t reserved);
int32_t impl_net_init(_workspace_* ws);
// Set-up pass: 1 on the CPU; on the GPU the result of loading the tuned
// work-group sizes (1 or 0). The negative status when a layer's set-up or
// recording failed in this pass (status is cleared at its start).
int32_t impl_prepare(_workspace_* ws, oclGroupTuneInfo* table, int32_t count);
// One frame: 1, the negative status of a layer that failed in it, or
// ERR_CL_KERNEL when the replayed GPU kernels could not all be enqueued.
int32_t impl_run(_workspace_* ws);
void impl_net_uninit(_workspace_* ws);
// Joins the pools, releases backends, tensors and the memory pool. Harmless
// when repeated.
void impl_uninit(_workspace_* ws);
int32_t impl_status(_workspace_* ws);

void hook_net_init_end(_workspace_* ws);
void hook_net_run_begin(_workspace_* ws);
void hook_net_run_end(_workspace_* ws);

// Scratch buffer of the float convolutions, at least 4 * max_weight_count + 16
// bytes; NULL without a float registry or when the allocation fails.
void* ws_scratch_buffer(_workspace_* ws);
void set_input_shape(_workspace_* ws, int32_t index, const zest_input_shape& shape);

// ---- Backend registrations ----------------------------------------------------

typedef void (*ZEST_BACKEND_FUNC)(_workspace_* ws);

void impl_copt_nchw(_workspace_* ws);
void impl_copt_nhwc(_workspace_* ws);
void impl_qopt_nhwc(_workspace_* ws);
void impl_cl_image_fp16(_workspace_* ws);
void impl_lowp_nchw(_workspace_* ws);
void impl_lowp_nhwc(_workspace_* ws);
void lowp_set_thread(_workspace_* ws);
void lowp_uninit(_workspace_* ws);
void cl_uninit(_workspace_* ws);
// Teardowns of the CPU backends' pools (thread_pool.h).
void destroy_workers_pools(_workspace_* ws);
void qopt_destroy_workers_pools(_workspace_* ws);

constexpr int32_t ZEST_BACKEND_COUNT = 6;

struct zest_backend {
  const char* name;  // filter token
  int32_t id;        // implementation id
  ZEST_BACKEND_FUNC registration;
  // Releases what the registration set up (pools, contexts, device); run by
  // impl_uninit for every row, registered or not, so it must be harmless
  // when there is nothing to release. May be NULL.
  ZEST_BACKEND_FUNC teardown;
  // The backend works on the real tensors (device memory) instead of host
  // copies, so selection mode runs it by normal dispatch, not on clones.
  bool runs_on_real_tensors;
};

// What impl_init registers (in this order) and what impl_uninit tears down.
// Tests swap entries for recording fakes and restore them afterwards.
struct zest_backend_table {
  zest_backend backends[ZEST_BACKEND_COUNT];
};
zest_backend_table& zest_backends();
// The table as built (the real registrations).
zest_backend_table zest_default_backends();
// The row of implementation id `id` in the table in use, or NULL.
const zest_backend* zest_backend_of(int32_t id);

// The OpenCL manager operations the lifecycle drives; tests swap them for
// fakes. The defaults call the workspace's manager.
struct zest_ocl_lifecycle_ops {
  bool (*run_kernels)(nnnOCLMgr_t* mgr);
  bool (*load_group_sizes)(nnnOCLMgr_t* mgr, oclGroupTuneInfo* table, int count);
  void (*clear_run_list)(nnnOCLMgr_t* mgr);
  void (*clear_image_pool)(nnnOCLMgr_t* mgr);
};
zest_ocl_lifecycle_ops& zest_ocl_lifecycle();
zest_ocl_lifecycle_ops zest_default_ocl_lifecycle();
