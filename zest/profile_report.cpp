// Report tables: first column right-aligned in 30 characters, every further
// column in 16, doubles in the stream's default form (%g, precision 6).
#include "profile_report.h"

#include <iomanip>
#include <sstream>
#include <string>

#include "impl_ids.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("zest/libzest");

namespace {

// Closing rule printed after the last row of every table.
const char kClosing[] =
    "** ------------------------------------------------------------------------------ **";

// Each report line goes out at DEBUG through a "%s" format, so percent signs in layer names print
// literally.
void log_row(const std::string& row) { ZLOG_SHORT(ZEST_LOG_DEBUG, "%s", row.c_str()); }

std::ostringstream& first_column(std::ostringstream& os, const std::string& text) {
  // setw applies only to the next insertion, so every cell has to set its width again.
  os << std::right << std::setw(30) << text;
  return os;
}

template <typename V>
void column(std::ostringstream& os, const V& value) {
  os << std::right << std::setw(16) << value;
}

// 2 * v without signed overflow: the tables show twice the stored counts.
int64_t doubled(int64_t v) { return static_cast<int64_t>(static_cast<uint64_t>(v) * 2u); }

}  // namespace

void print_profile(_workspace_* ws) {
  // Nothing prints unless select_mode is nonzero.
  if (!ws || ws->select_mode == 0) return;
  // Columns are the ids that have a recorded cost in any layer, in ascending order; an id found
  // only in checksum maps gets no column.
  std::set<int32_t> ids;
  for (const auto& layer : ws->profile)
    for (const auto& cost : layer.second.cost) ids.insert(cost.first);
  // The checksum and cost tables print only on CPU with profiling on; the parameter and MAC tables
  // print whenever select_mode is set.
  if (!ws->use_gpu && ws->profile_on) {
    print_profile_X(ws, ids, 0);
    print_profile_X(ws, ids, 1);
  }
  print_profile_Y(ws, 0);
  print_profile_Y(ws, 1);
}

void print_profile_X(_workspace_* ws, std::set<int32_t>& ids, int type) {
  if (!ws) return;
  log_row(type == 0 ? "** -------------------------------- Compute Sum -------------------------------- **"
                    : "** -------------------------------- Compute Cost -------------------------------- **");
  {
    std::ostringstream header;
    first_column(header, "ops_name");
    for (int32_t id : ids) column(header, impl_name(id));
    log_row(header.str());
  }
  // Rows follow the order of ws->profile; a missing entry becomes 16 blanks, so later columns stay
  // aligned.
  for (const auto& layer : ws->profile) {
    std::ostringstream row;
    first_column(row, layer.first);
    for (int32_t id : ids) {
      if (type == 0) {
        const auto it = layer.second.checksum.find(id);
        if (it == layer.second.checksum.end())
          row << std::string(16, ' ');
        else
          column(row, it->second);
      } else {
        const auto it = layer.second.cost.find(id);
        if (it == layer.second.cost.end())
          row << std::string(16, ' ');
        else
          column(row, static_cast<double>(it->second));
      }
    }
    log_row(row.str());
  }
  log_row(kClosing);
}

void print_profile_Y(_workspace_* ws, int type) {
  if (!ws) return;
  const bool params = type == 0;
  // type 0 reads layer_params, and any other value reads layer_macs.
  const layer_map<int64_t>& table = params ? ws->layer_params : ws->layer_macs;
  log_row(params
              ? "** -------------------------------- Compute Parmetr Sum -------------------------------- **"
              : "** -------------------------------- Compute Macs Sum -------------------------------- **");
  {
    std::ostringstream header;
    first_column(header, "ops_name");
    log_row(header.str());
  }
  uint64_t sum = 0;  // wraps instead of overflowing on absurd counts
  for (const auto& entry : table) {
    std::ostringstream row;
    first_column(row, entry.first);
    // Each row shows doubled(count): a stored 1500 prints as 3000. The sum adds raw counts and is
    // doubled once at the end, which gives the same total as adding the doubled rows.
    column(row, doubled(entry.second));
    log_row(row.str());
    sum += static_cast<uint64_t>(entry.second);
  }
  std::ostringstream total;
  first_column(total, params ? "Parmter Sum:" : "Macs Sum:");
  column(total, doubled(static_cast<int64_t>(sum)));
  log_row(total.str());
  log_row(kClosing);
}

void print_min_cost(_workspace_* ws) {
  if (!ws) return;
  float sum = 0.0f;
  for (const auto& layer : ws->profile) {
    // Starting at 1000 means only a cost below it can win. Costs {3.5, 2.0} add 2.0; no costs, or
    // only costs of 1000 or more, add exactly 1000.
    float min = 1000.0f;
    for (const auto& cost : layer.second.cost)
      if (cost.second < min) min = cost.second;
    sum += min;
  }
  ZLOG(ZEST_LOG_DEBUG, "MinCost: %f", static_cast<double>(sum));
}
