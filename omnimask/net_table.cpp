// The three compiled-in networks as the API configures them per selector.
#include "networks.h"
#include "omnimask_handle.h"

omnimask_net_table omnimask_default_networks() {
  omnimask_net_table t = {
      // Selector 6: scene scores in output 0, masks a, b, c in outputs 2, 3, 1.
      {t2_model_name,
       t2_net_init,
       t2_net_run,
       t2_net_uninit,
       256,
       256,
       0,
       {0, 1, 4, 6, 3, 8, 7, 2},
       2,
       3,
       1,
       "cl_image16",
       true},
      // Selector 9: masks a, b, c in outputs 1, 2, 0.
      {t7_model_name, t7_net_init, t7_net_run, t7_net_uninit, 256, 256, -1, {}, 1, 2, 0, "cl_image16", true},
      // Selector 8 and every fallback from the GPU: mask b only.
      {portrait_model_name,
       portrait_net_init,
       portrait_net_run,
       portrait_net_uninit,
       128,
       128,
       -1,
       {},
       -1,
       0,
       -1,
       "COPT|QOPT",
       false},
  };
  return t;
}
