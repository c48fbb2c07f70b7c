/* A qemu TCG plugin (host shared library) that counts the AArch64 guest's
 * executed instructions, and among them the load and the store instructions.
 * The guest asks for the running totals by executing the marker `hint #126`
 * (a no-op on every AArch64 core); at each marker the plugin writes the three
 * totals as one text line at the start of the file named by its `out=`
 * argument, where the guest reads them back (bench/insn_count.h).
 *
 *   qemu-aarch64 -plugin tools/libqemu_insn_count.so,out=/tmp/counts prog
 *
 * The declarations below are the few entries of qemu's documented plugin C
 * interface this plugin uses (Debian ships qemu without its plugin header).
 * With a `syms=` argument it also counts the instructions of each function of
 * the program (by the symbol qemu finds for the instruction; code outside the
 * program's own image, the C and C++ libraries, counts under "?"), and the
 * marker `hint #125` appends the running count of every function to that file
 * as one block ("dump", then "<count> <symbol>" lines, then "end").
 * Counters are plain adds: the counted programs run one thread.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define QEMU_PLUGIN_EXPORT __attribute__((visibility("default")))

typedef uint64_t qemu_plugin_id_t;
typedef struct qemu_info_t qemu_info_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS, QEMU_PLUGIN_CB_R_REGS, QEMU_PLUGIN_CB_RW_REGS };
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb* tb);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void* userdata);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void* userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb* tb, enum qemu_plugin_op op, void* ptr,
                                              uint64_t imm);
void qemu_plugin_register_vcpu_insn_exec_inline(struct qemu_plugin_insn* insn, enum qemu_plugin_op op,
                                                void* ptr, uint64_t imm);
void qemu_plugin_register_vcpu_insn_exec_cb(struct qemu_plugin_insn* insn, qemu_plugin_vcpu_udata_cb_t cb,
                                            enum qemu_plugin_cb_flags flags, void* userdata);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void* userdata);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
struct qemu_plugin_insn* qemu_plugin_tb_get_insn(const struct qemu_plugin_tb* tb, size_t idx);
const void* qemu_plugin_insn_data(const struct qemu_plugin_insn* insn);
size_t qemu_plugin_insn_size(const struct qemu_plugin_insn* insn);
void qemu_plugin_outs(const char* string);
const char* qemu_plugin_insn_symbol(const struct qemu_plugin_insn* insn);

QEMU_PLUGIN_EXPORT int qemu_plugin_version = 1;

static uint64_t insns, loads, stores;
static int out_fd = -1;

enum { MARKER = 0xd5032fdf /* hint #126 */, SYMBOLS_MARKER = 0xd5032fbf /* hint #125 */ };

/* Per-function counts: an open-addressed table keyed by the symbol's name
 * pointer (qemu keeps one string per symbol); slot 0 holds code without a
 * symbol. The counters never move, as translated code adds to them. */
enum { SYMBOL_SLOTS = 1 << 14 };
static struct {
  const char* name;
  uint64_t count;
} symbols[SYMBOL_SLOTS];
static int symbols_on;
static int symbols_full;
static FILE* symbols_out;

static uint64_t* symbol_counter(const char* name) {
  if (!name) return &symbols[0].count;
  size_t h = ((uintptr_t)name >> 3) * 0x9e3779b97f4a7c15ull >> 50;
  for (size_t probe = 0; probe < SYMBOL_SLOTS; ++probe) {
    size_t i = (h + probe) & (SYMBOL_SLOTS - 1);
    if (i == 0) continue;
    if (symbols[i].name == name) return &symbols[i].count;
    if (!symbols[i].name) {
      symbols[i].name = name;
      return &symbols[i].count;
    }
  }
  if (!symbols_full) qemu_plugin_outs("insn_count: too many functions; the rest count under ?\n");
  symbols_full = 1;
  return &symbols[0].count;
}

static void dump_symbols(unsigned int vcpu, void* userdata) {
  (void)vcpu;
  (void)userdata;
  if (!symbols_out) return;
  fputs("dump\n", symbols_out);
  for (size_t i = 0; i < SYMBOL_SLOTS; ++i) {
    if (symbols[i].count)
      fprintf(symbols_out, "%llu %s\n", (unsigned long long)symbols[i].count, i ? symbols[i].name : "?");
  }
  fputs("end\n", symbols_out);
  fflush(symbols_out);
}

/* 0: neither, 1: load, 2: store (by the A64 load/store encoding classes). */
static int memory_kind(uint32_t op) {
  if ((op & 0x0a000000) != 0x08000000) return 0; /* not a load/store */
  const uint32_t l_bit = (op >> 22) & 1;
  if ((op & 0xbe000000) == 0x0c000000) return l_bit ? 1 : 2; /* vector structures */
  if ((op & 0x3f000000) == 0x08000000) return l_bit ? 1 : 2; /* exclusive, acquire/release */
  if ((op & 0x3b000000) == 0x18000000) return ((op >> 30) == 3 && !((op >> 26) & 1)) ? 0 : 1; /* literal */
  if ((op & 0x38000000) == 0x28000000) return l_bit ? 1 : 2;                                  /* pairs */
  if ((op & 0x38000000) == 0x38000000) {                                                      /* registers */
    const uint32_t opc = (op >> 22) & 3, vector = (op >> 26) & 1, size = op >> 30;
    if (opc == 0 || (vector && opc == 2)) return 2;
    if (!vector && opc == 2 && size == 3) return 0; /* prefetch */
    return 1;
  }
  return 0;
}

static void report(unsigned int vcpu, void* userdata) {
  (void)vcpu;
  (void)userdata;
  if (out_fd < 0) return;
  char line[96];
  const int n = snprintf(line, sizeof line, "%llu %llu %llu\n", (unsigned long long)insns,
                         (unsigned long long)loads, (unsigned long long)stores);
  if (ftruncate(out_fd, 0) != 0 || pwrite(out_fd, line, (size_t)n, 0) != n)
    qemu_plugin_outs("insn_count: cannot write the counts\n");
}

static void translate(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
  (void)id;
  const size_t n = qemu_plugin_tb_n_insns(tb);
  qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &insns, n);
  /* A run of instructions of one function adds its length to that function
   * when its first instruction executes (as the block's total does). */
  for (size_t i = 0; symbols_on && i < n;) {
    struct qemu_plugin_insn* first = qemu_plugin_tb_get_insn(tb, i);
    const char* name = qemu_plugin_insn_symbol(first);
    size_t run = 1;
    while (i + run < n && qemu_plugin_insn_symbol(qemu_plugin_tb_get_insn(tb, i + run)) == name) ++run;
    qemu_plugin_register_vcpu_insn_exec_inline(first, QEMU_PLUGIN_INLINE_ADD_U64, symbol_counter(name), run);
    i += run;
  }
  for (size_t i = 0; i < n; ++i) {
    struct qemu_plugin_insn* insn = qemu_plugin_tb_get_insn(tb, i);
    if (qemu_plugin_insn_size(insn) != 4) continue;
    uint32_t op;
    memcpy(&op, qemu_plugin_insn_data(insn), 4);
    if (op == MARKER) {
      qemu_plugin_register_vcpu_insn_exec_cb(insn, report, QEMU_PLUGIN_CB_NO_REGS, NULL);
      continue;
    }
    if (op == SYMBOLS_MARKER) {
      qemu_plugin_register_vcpu_insn_exec_cb(insn, dump_symbols, QEMU_PLUGIN_CB_NO_REGS, NULL);
      continue;
    }
    const int kind = memory_kind(op);
    if (kind)
      qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64,
                                                 kind == 1 ? &loads : &stores, 1);
  }
}

static void finish(qemu_plugin_id_t id, void* userdata) {
  (void)id;
  (void)userdata;
  if (out_fd >= 0) close(out_fd);
  if (symbols_out) fclose(symbols_out);
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info, int argc,
                                           char** argv) {
  (void)info;
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "out=", 4) == 0) out_fd = open(argv[i] + 4, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (strncmp(argv[i], "syms=", 5) == 0) {
      symbols_out = fopen(argv[i] + 5, "w");
      symbols_on = symbols_out != NULL;
      if (!symbols_on) qemu_plugin_outs("insn_count: cannot write the syms= file\n");
    }
  }
  if (out_fd < 0) {
    qemu_plugin_outs("insn_count: give out=<file> for the counts\n");
    return -1;
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, translate);
  qemu_plugin_register_atexit_cb(id, finish, NULL);
  return 0;
}
