// Instructions executed per MAC on AArch64, counted under qemu-aarch64 by the
// plugin tools/qemu_insn_count.c (run it with `make bench-aarch64-count`):
// the QOPT convolution through its entry, one thread, beside gemmlowp's GEMM
// on the same work (im2col not counted), on the portrait network's layers;
// with --frame also the whole portrait frame, one thread, and where its
// instructions go.
//   count_insn [--calls N] [--frame] [--figures FILE [--update]] [--symbols FILE --objects FILE]
// Each figure is the count of 2N calls minus the count of N calls, over N:
// reading the totals and any per-batch set-up cancel.
// --figures compares the counts with the figures recorded there for this
// compiler and level and fails (status 3) when one rose more than 2%;
// --update records them instead. --symbols names the plugin's syms= file,
// which gives the frame's instructions per function, and --objects a list of
// "<object file> <symbol>" lines (from nm) that says where each is defined.
#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "networks.h"
#include "op_traits.h"
#include "portrait_input.h"
#include "qconv_layer.h"
#include "vtensor.h"
#include "workspace.h"

// The optimisation level both sides were built at, and the project's own.
#ifndef KVT_COUNT_LEVEL
#define KVT_COUNT_LEVEL "?"
#endif
#ifndef KVT_PROJECT_LEVEL
#define KVT_PROJECT_LEVEL "?"
#endif

namespace {

#if defined(__clang__)
const char kCompiler[] = "clang";
const int kCompilerMajor = __clang_major__;
#else
const char kCompiler[] = "gcc";
const int kCompilerMajor = __GNUC__;
#endif
const char kLevel[] = KVT_COUNT_LEVEL;

// A count more than this far above its recorded figure fails.
constexpr double kAllowedRise = 1.02;

struct counts {
  double insns = 0, loads = 0, stores = 0;
};

const char* count_file = nullptr;

// The plugin's running totals: the marker makes it write them to count_file.
bool read_counts(counts* c) {
#if defined(__aarch64__)
  __asm__ volatile("hint #126" ::: "memory");
#endif
  const int fd = open(count_file, O_RDONLY);
  if (fd < 0) return false;
  char line[96] = {};
  const ssize_t n = pread(fd, line, sizeof line - 1, 0);
  close(fd);
  unsigned long long i = 0, l = 0, s = 0;
  if (n <= 0 || std::sscanf(line, "%llu %llu %llu", &i, &l, &s) != 3) return false;
  c->insns = static_cast<double>(i);
  c->loads = static_cast<double>(l);
  c->stores = static_cast<double>(s);
  return true;
}

// The marker after which the plugin appends every function's running count
// to its syms= file (read once the counting is over).
void mark_functions() {
#if defined(__aarch64__)
  __asm__ volatile("hint #125" ::: "memory");
#endif
}

template <class Call>
bool per_call(Call&& call, int n, counts* out) {
  counts a, b, c;
  if (!read_counts(&a)) return false;
  mark_functions();
  for (int i = 0; i < n; ++i) call();
  if (!read_counts(&b)) return false;
  mark_functions();
  for (int i = 0; i < 2 * n; ++i) call();
  if (!read_counts(&c)) return false;
  mark_functions();
  out->insns = ((c.insns - b.insns) - (b.insns - a.insns)) / n;
  out->loads = ((c.loads - b.loads) - (b.loads - a.loads)) / n;
  out->stores = ((c.stores - b.stores) - (b.stores - a.stores)) / n;
  return true;
}

// ---- Recorded figures ---------------------------------------------------------

// One row of the figures file: "compiler | level | what | insn | loads+stores | gemmlowp insn",
// per MAC for a layer, in M for the frame ("-" where there is no gemmlowp side).
struct figure {
  std::string compiler, level, what;
  double insn = 0, ldst = 0, gemm = -1;
};

const char kFrame[] = "portrait frame";

std::string trimmed(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

bool parse_figure(const std::string& line, figure* f) {
  std::vector<std::string> cols;
  std::stringstream ss(line);
  for (std::string col; std::getline(ss, col, '|');) cols.push_back(trimmed(col));
  if (cols.size() != 6) return false;
  char* end = nullptr;
  f->compiler = cols[0];
  f->level = cols[1];
  f->what = cols[2];
  f->insn = std::strtod(cols[3].c_str(), &end);
  if (*end) return false;
  f->ldst = std::strtod(cols[4].c_str(), &end);
  if (*end) return false;
  f->gemm = cols[5] == "-" ? -1 : std::strtod(cols[5].c_str(), &end);
  return *end == '\0';
}

struct figures {
  std::vector<std::string> lines;  // the file as read, comments included
  std::vector<figure> rows;
  std::vector<figure> measured;   // this run's, for --update
  std::vector<std::string> rose;  // the counts that rose too far
  bool missing = false;

  bool load(const char* path) {
    std::ifstream in(path);
    if (!in) return false;
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
      figure f;
      if (!line.empty() && line[0] != '#' && parse_figure(line, &f)) rows.push_back(f);
    }
    return true;
  }

  const figure* find(const char* compiler, const char* level, const char* what) const {
    for (const figure& f : rows) {
      if (f.compiler == compiler && f.level == level && f.what == what) return &f;
    }
    return nullptr;
  }

  // The recorded figure for this compiler and level beside `value`: the
  // change in percent, or "not recorded".
  std::string against(const char* what, double value, bool in_millions) {
    const figure* f = find(kCompiler, kLevel, what);
    char text[96];
    if (!f || f->insn <= 0) {
      missing = true;
      return "not recorded";
    }
    const double change = (value / f->insn - 1) * 100;
    std::snprintf(text, sizeof text, in_millions ? "%.1f M, %+.1f%%" : "%.3f, %+.1f%%", f->insn, change);
    if (value > f->insn * kAllowedRise) {
      char line[160];
      std::snprintf(line, sizeof line, "%s %s %s: %.4g against %.4g recorded (%+.1f%%)", kCompiler, kLevel,
                    what, value, f->insn, change);
      rose.push_back(line);
    }
    return text;
  }

  // Rewrites the file with this run's rows in place of the old ones of the
  // same compiler, level and layer (or frame).
  bool update(const char* path) const {
    std::ofstream out(path, std::ios::trunc);
    for (const std::string& line : lines) {
      figure f;
      const bool replaced =
          parse_figure(line, &f) && std::any_of(measured.begin(), measured.end(), [&](const figure& m) {
            return m.compiler == f.compiler && m.level == f.level && m.what == f.what;
          });
      if (!replaced) out << line << "\n";
    }
    for (const figure& f : measured) {
      char row[200];
      char gemm[32] = "-";
      if (f.gemm >= 0) std::snprintf(gemm, sizeof gemm, "%.4f", f.gemm);
      std::snprintf(row, sizeof row, "%s | %s | %s | %.4f | %.4f | %s", f.compiler.c_str(), f.level.c_str(),
                    f.what.c_str(), f.insn, f.ldst, gemm);
      out << row << "\n";
    }
    return static_cast<bool>(out);
  }
};

// ---- The layers ---------------------------------------------------------------------

// A layer and the goals its counts are held to (0: none).
struct counted_shape {
  bench::qconv_shape s;
  double max_ratio;  // QOPT instructions over gemmlowp's
  double max_insn;   // QOPT instructions per MAC
  double max_ldst;   // QOPT loads + stores per MAC
};

const counted_shape kShapes[] = {
    {{"3x3 16->16 32x32", 16, 32, 16, 3, 1, false}, 0.8, 0, 0.3},
    {{"3x3 32->32 16x16", 32, 16, 32, 3, 1, false}, 0.8, 0, 0.3},
    {{"1x1 8->48 32x32", 8, 32, 48, 1, 1, false}, 1.0, 0, 0},
    {{"1x1 112->1280 4x4", 112, 4, 1280, 1, 1, false}, 0.8, 0, 0},
    {{"dw 3x3 48ch 32x32", 48, 32, 48, 3, 1, true}, 0, 0.8, 0},
};

constexpr double kMaxFrameM = 32;
// The frame at another level than the project's, against the project's.
constexpr double kMaxFrameLevelRatio = 1.1;
const char kProjectLevel[] = KVT_PROJECT_LEVEL;

// "ratio <= 0.8 met" and the like, for the goals a layer has.
std::string goals_of(const counted_shape& c, double insn, double ldst, double ratio,
                     std::vector<std::string>* missed) {
  std::string text;
  auto judge = [&](const char* what, double value, double goal) {
    if (goal <= 0) return;
    char part[64];
    const bool met = value <= goal;
    std::snprintf(part, sizeof part, "%s%s <= %.1f %s", text.empty() ? "" : "; ", what, goal,
                  met ? "met" : "MISSED");
    text += part;
    if (!met) {
      char line[128];
      std::snprintf(line, sizeof line, "%s: %s %.2f, goal <= %.1f", c.s.name, what, value, goal);
      missed->push_back(line);
    }
  };
  judge("ratio", ratio, c.max_ratio);
  judge("insn", insn, c.max_insn);
  judge("ld+st", ldst, c.max_ldst);
  return text;
}

int count_layers(int calls, figures* recorded, std::vector<std::string>* missed) {
  std::printf("%-19s %9s | %-19s | %-19s | %-5s | %-20s | %s\n", "", "", "QOPT per MAC", "gemmlowp per MAC",
              "insn", "recorded QOPT insn", "goals");
  std::printf("%-19s %9s | %6s %5s %6s | %6s %5s %6s | %-5s | %-20s |\n", "layer", "MACs", "insn", "loads",
              "stores", "insn", "loads", "stores", "ratio", "per MAC, change");
  for (const counted_shape& c : kShapes) {
    const bench::qconv_shape& s = c.s;
    bench::qconv_layer ql(s);
    bench::qopt_conv_call qopt(ql, 1);
    int status = qopt.run();
    counts q;
    if (status != 0 || !per_call([&] { status |= qopt.run(); }, calls, &q) || status != 0) {
      std::fprintf(stderr, "count_insn: %s: QOPT failed (status %d) or no counts\n", s.name, status);
      return 1;
    }
    const double macs = static_cast<double>(ql.macs());
    const double insn = q.insns / macs, ldst = (q.loads + q.stores) / macs;
    std::printf("%-19s %9.0f | %6.2f %5.2f %6.2f |", s.name, macs, insn, q.loads / macs, q.stores / macs);
    double gemm_insn = -1, ratio = 0;
    if (s.depthwise) {
      std::printf(" %19s | %-5s |", "-", "-");
    } else {
      bench::qconv_layer gl(s);
      bench::gemmlowp_conv_call gemm(gl, 1);
      gemm.im2col();
      gemm.gemm();
      counts g;
      if (!per_call([&] { gemm.gemm(); }, calls, &g)) return 1;
      gemm_insn = g.insns / macs;
      ratio = q.insns / g.insns;
      std::printf(" %6.2f %5.2f %6.2f | %5.2f |", gemm_insn, g.loads / macs, g.stores / macs, ratio);
    }
    std::printf(" %-20s | %s\n", recorded->against(s.name, insn, false).c_str(),
                goals_of(c, insn, ldst, ratio, missed).c_str());
    recorded->measured.push_back({kCompiler, kLevel, s.name, insn, ldst, gemm_insn});
  }
  return 0;
}

// ---- The frame and where its instructions go -----------------------------------------

// What a function of the program is part of, by the object file (source
// file) that defines it: files are named by backend and operator. The first
// row with a matching file-name prefix names it.
struct frame_kind {
  const char* name;
  std::vector<const char*> file_prefixes;
};

const std::vector<frame_kind>& frame_kinds() {
  static const std::vector<frame_kind> kinds = {
      {"float part (COPT)", {"copt_"}},
      {"QOPT conv: dense, packed (3x3 s1, 1x1, n8/n4)", {"qopt_conv_packed", "qopt_conv_1x1", "qopt_pack"}},
      {"QOPT conv: depthwise", {"qopt_depthwise"}},
      {"QOPT conv: direct 3-channel", {"qopt_directconv"}},
      {"QOPT conv: entry, weight cache, requantisation", {"qopt_conv", "qopt_weight_cache", "qopt_requant"}},
      {"pooling", {"qopt_pooling", "lowp_pooling"}},
      {"sums and products", {"qopt_esum", "qopt_eltwise", "lowp_esum", "lowp_elementwise"}},
      {"activations", {"qopt_relu", "qopt_activation", "lowp_activation"}},
      {"resize", {"qopt_interp", "lowp_interp", "interp", "resize"}},
      {"layout changes, concatenation, (de)quantisation",
       {"qopt_layout", "qopt_concat", "lowp_concat", "format_trans", "qlayout", "quant", "img_input"}},
      {"other QOPT operators", {"qopt_"}},
      {"other gemmlowp-backend operators", {"lowp_"}},
      {"the counting program itself", {"count_insn"}},
      {"frame pipeline (engine, dispatch, tensors, pool, network)", {""}},
  };
  return kinds;
}

constexpr const char kLibraries[] = "C and C++ libraries (outside the program)";

// Per function, the summed count of every block of the plugin's syms= file.
bool read_function_counts(const char* path, std::vector<std::map<std::string, double>>* dumps) {
  std::ifstream in(path);
  if (!in) return false;
  std::map<std::string, double> block;
  for (std::string line; std::getline(in, line);) {
    if (line == "dump") {
      block.clear();
    } else if (line == "end") {
      dumps->push_back(block);
    } else {
      const size_t space = line.find(' ');
      // Two local functions of one name count as one.
      if (space != std::string::npos) block[line.substr(space + 1)] += std::strtod(line.c_str(), nullptr);
    }
  }
  return dumps->size() >= 3;
}

// "<object file> <symbol>" lines: which file defines each function.
std::map<std::string, std::string> read_function_files(const char* path) {
  std::map<std::string, std::string> files;
  std::ifstream in(path);
  for (std::string file, symbol; in >> file >> symbol;) files.emplace(symbol, file);
  return files;
}

std::string demangled(const std::string& name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || !d) return name;
  std::string out(d);
  std::free(d);
  return out;
}

void print_frame_breakdown(const char* syms_path, const char* objects_path, double frame_insns) {
  std::vector<std::map<std::string, double>> dumps;
  if (!read_function_counts(syms_path, &dumps)) {
    std::printf("(no per-function counts in %s)\n", syms_path);
    return;
  }
  const std::map<std::string, std::string> files = read_function_files(objects_path);
  const auto& a = dumps[dumps.size() - 3];
  const auto& b = dumps[dumps.size() - 2];
  const auto& c = dumps[dumps.size() - 1];
  auto at = [](const std::map<std::string, double>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? 0.0 : it->second;
  };
  const std::vector<frame_kind>& kinds = frame_kinds();
  // One row per kind, then the libraries.
  std::vector<double> per_kind(kinds.size() + 1, 0);
  std::vector<std::pair<double, std::string>> per_function;
  for (const auto& entry : c) {
    const std::string& sym = entry.first;
    const double n = (entry.second - at(b, sym)) - (at(b, sym) - at(a, sym));
    if (n == 0) continue;
    size_t k = kinds.size();
    const auto file = files.find(sym);
    if (sym != "?") {
      const std::string name = file == files.end() ? "" : file->second;
      for (k = 0; k + 1 < kinds.size(); ++k) {
        const auto& prefixes = kinds[k].file_prefixes;
        if (std::any_of(prefixes.begin(), prefixes.end(),
                        [&](const char* p) { return name.compare(0, std::strlen(p), p) == 0; }))
          break;
      }
    }
    per_kind[k] += n;
    per_function.push_back({n, sym == "?" ? kLibraries : demangled(sym)});
  }
  std::printf("where the frame's %.1f M instructions go:\n", frame_insns * 1e-6);
  for (size_t k = 0; k <= kinds.size(); ++k) {
    if (per_kind[k] == 0) continue;
    std::printf("  %-58s %6.2f M %5.1f%%\n", k < kinds.size() ? kinds[k].name : kLibraries,
                per_kind[k] * 1e-6, per_kind[k] / frame_insns * 100);
  }
  std::sort(per_function.rbegin(), per_function.rend());
  std::printf("the frame's busiest functions:\n");
  for (size_t i = 0; i < per_function.size() && i < 12; ++i) {
    std::string name = per_function[i].second;
    if (name.size() > 96) name = name.substr(0, 93) + "...";
    std::printf("  %6.2f M %5.1f%%  %s\n", per_function[i].first * 1e-6,
                per_function[i].first / frame_insns * 100, name.c_str());
  }
}

int count_frame(const char* syms_path, const char* objects_path, figures* recorded,
                std::vector<std::string>* missed) {
  _workspace_ ws;
  impl_init(&ws, portrait_net_init, portrait_net_run, portrait_net_uninit, "COPT|QOPT", 1, nullptr, 0, 0);
  impl_net_init(&ws);
  std::vector<uint8_t> rgb = bench::portrait_test_frame();
  ws.inputs[0].bind_u8(rgb.data(), 1, 3, PORTRAIT_INPUT_SIZE, PORTRAIT_INPUT_SIZE);
  // A frame returns 1 when every layer ran.
  bool ran = impl_run(&ws) == 1;
  counts f;
  const bool counted = per_call([&] { ran = impl_run(&ws) == 1 && ran; }, 1, &f);
  impl_net_uninit(&ws);
  impl_uninit(&ws);
  if (!counted || !ran) {
    std::fprintf(stderr, "count_insn: the portrait frame failed or no counts\n");
    return 1;
  }
  const double m = f.insns * 1e-6;
  std::printf("portrait frame, 1 thread: %.1f M instructions, %.1f M loads, %.1f M stores | recorded %s |", m,
              f.loads * 1e-6, f.stores * 1e-6, recorded->against(kFrame, m, true).c_str());
  const bool met = m <= kMaxFrameM;
  std::printf(" goal <= %.0f M %s", kMaxFrameM, met ? "met" : "MISSED");
  if (!met) {
    char line[96];
    std::snprintf(line, sizeof line, "%s: %.1f M instructions, goal <= %.0f M", kFrame, m, kMaxFrameM);
    missed->push_back(line);
  }
  // At another level, the frame beside the project level's recorded one.
  const figure* project = recorded->find(kCompiler, kProjectLevel, kFrame);
  if (std::strcmp(kLevel, kProjectLevel) != 0 && project && project->insn > 0) {
    const double r = m / project->insn;
    std::printf("; %s / recorded %s: %.2f, goal <= %.1f %s", kLevel, kProjectLevel, r, kMaxFrameLevelRatio,
                r <= kMaxFrameLevelRatio ? "met" : "MISSED");
    if (r > kMaxFrameLevelRatio) {
      char line[96];
      std::snprintf(line, sizeof line, "%s at %s: %.2fx the %s frame, goal <= %.1f", kFrame, kLevel, r,
                    kProjectLevel, kMaxFrameLevelRatio);
      missed->push_back(line);
    }
  }
  std::printf("\n");
  recorded->measured.push_back({kCompiler, kLevel, kFrame, m, (f.loads + f.stores) * 1e-6, -1});
  if (syms_path && objects_path) print_frame_breakdown(syms_path, objects_path, f.insns);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 1;
  bool frame = false, update = false;
  const char* figures_path = nullptr;
  const char* syms_path = nullptr;
  const char* objects_path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--calls") == 0 && i + 1 < argc) {
      calls = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--frame") == 0) {
      frame = true;
    } else if (std::strcmp(argv[i], "--figures") == 0 && i + 1 < argc) {
      figures_path = argv[++i];
    } else if (std::strcmp(argv[i], "--symbols") == 0 && i + 1 < argc) {
      syms_path = argv[++i];
    } else if (std::strcmp(argv[i], "--objects") == 0 && i + 1 < argc) {
      objects_path = argv[++i];
    } else if (std::strcmp(argv[i], "--update") == 0) {
      update = true;
    } else {
      std::fprintf(
          stderr,
          "usage: %s [--calls N] [--frame] [--figures FILE [--update]] [--symbols FILE --objects FILE]\n",
          argv[0]);
      return 2;
    }
  }
  count_file = std::getenv("KVT_INSN_COUNT_FILE");
#if !defined(__aarch64__)
  count_file = nullptr;
#endif
  if (!count_file || calls < 1 || (update && !figures_path)) {
    std::fprintf(stderr, "count_insn: an AArch64 program for tools/bench-aarch64-count.sh, calls >= 1\n");
    return 2;
  }
  figures recorded;
  if (figures_path && !recorded.load(figures_path) && !update) {
    std::fprintf(stderr, "count_insn: cannot read %s\n", figures_path);
    return 2;
  }
  std::printf("== AArch64 instructions, one thread, %s %d %s (QOPT and gemmlowp alike)\n", kCompiler,
              kCompilerMajor, kLevel);
  std::vector<std::string> missed;
  int status = count_layers(calls, &recorded, &missed);
  if (status == 0 && frame) status = count_frame(syms_path, objects_path, &recorded, &missed);
  if (status != 0) return status;
  for (const std::string& m : missed) std::printf("goal missed (reported, not a failure): %s\n", m.c_str());
  if (!figures_path) return 0;
  if (update) {
    if (!recorded.update(figures_path)) {
      std::fprintf(stderr, "count_insn: cannot write %s\n", figures_path);
      return 2;
    }
    std::printf("recorded %s %s in %s\n", kCompiler, kLevel, figures_path);
    return 0;
  }
  for (const std::string& r : recorded.rose) std::printf("COUNT ROSE more than 2%%: %s\n", r.c_str());
  // Only the project's level is held to recorded figures; other levels are looked at.
  const bool held = std::strcmp(kLevel, kProjectLevel) == 0;
  if (recorded.missing)
    std::printf(
        "some counts have no recorded %s %s figure%s: make bench-aarch64-count COUNT_UPDATE=1 records them\n",
        kCompiler, kLevel, held ? " (a failure)" : "");
  return recorded.rose.empty() && !(held && recorded.missing) ? 0 : 3;
}
