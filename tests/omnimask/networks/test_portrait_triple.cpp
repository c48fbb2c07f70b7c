// The portrait triple links and can be handed to the engine.
#include <gtest/gtest.h>

#include "networks.h"

TEST(PortraitTriple, LinksAsNetworkFunctions) {
  NET_INIT_FUNC init = portrait_net_init;
  NET_RUN_FUNC run = portrait_net_run;
  NET_UNINIT_FUNC uninit = portrait_net_uninit;
  EXPECT_NE(init, nullptr);
  EXPECT_NE(run, nullptr);
  EXPECT_NE(uninit, nullptr);
  EXPECT_STREQ(portrait_model_name, "pj_2018_portrait_mobilenetv2_035_v4_128_finetune");
}
