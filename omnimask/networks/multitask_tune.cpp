// The GPU work-group tuning tables of the multi-task networks. The tuned
// local sizes are measurements of particular GPUs; none are shipped, so
// every entry is empty and the recorded default sizes apply.
#include "multitask_data.h"

oclGroupTuneInfo t2_net_group_tune_info[MULTITASK_TUNE_ENTRIES] = {};
oclGroupTuneInfo t7_net_group_tune_info[MULTITASK_TUNE_ENTRIES] = {};
