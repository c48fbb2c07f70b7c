// Named-field case rows give the geometry their layer would have.
#include <gtest/gtest.h>

#include "case_rows.h"
#include "geometry_gen.h"

namespace {

using testsupport::conv_row;
using testsupport::pool_row;

// Each row gives the expected output channels, height, width and group; the height is (in + pads -
// dilated kernel) / stride + 1 rounded down, e.g. 17 rows, pads 1 and 1, kernel 3, stride 2 give
// 16 / 2 + 1 = 9.
TEST(CaseRows, ConvolutionRowsCompleteTheOutputGrid) {
  struct expect {
    conv_row row;
    int out_c, out_h, out_w, group;
  };
  // The expected counts put the pads in the order top, left, bottom, right: the 5x1 kernel keeps 8
  // rows only with 2 above and 2 below, and the depthwise row keeps out_c and group at its 24
  // input channels.
  const expect rows[] = {
      {conv_row("3x3 stride 2").input(3, 17, 15).output_channels(8).kernel(3).stride(2).pads(1), 8, 9, 8, 1},
      {conv_row("depthwise, bottom and right pads")
           .input(24, 9, 9)
           .depthwise()
           .kernel(3)
           .stride(2)
           .pads(0, 0, 1, 1),
       24, 4, 4, 24},
      {conv_row("dilated").input(8, 11, 10).output_channels(4).kernel(3).dilation(2).pads(2), 4, 11, 10, 1},
      {conv_row("5x1").input(6, 8, 7).output_channels(4).kernel(5, 1).pads(2, 0, 2, 0), 4, 8, 7, 1},
      {conv_row("defaults").input(5, 4, 3), 1, 4, 3, 1},
  };
  for (const expect& e : rows) {
    const conv_geometry g = e.row.geometry();
    SCOPED_TRACE(e.row.what());
    EXPECT_TRUE(g.valid()) << g;
    EXPECT_EQ(g.out_c, e.out_c);
    EXPECT_EQ(g.out_h, e.out_h);
    EXPECT_EQ(g.out_w, e.out_w);
    EXPECT_EQ(g.group, e.group);
  }
}

TEST(CaseRows, PoolingRowsRoundDownUnlessAskedToRoundUp) {
  struct expect {
    pool_row row;
    int out_h, out_w;
  };
  // Rounding down, 7 rows in 2x2 windows at stride 2 give (7 - 2) / 2 + 1 = 3; ceil() rounds the
  // 2.5 up to give 4.
  const expect rows[] = {
      {pool_row("3x3 stride 2").input(16, 13, 13).kernel(3).stride(2).pads(1), 7, 7},
      {pool_row("2x2 stride 2, odd, down").input(5, 7, 9).kernel(2).stride(2), 3, 4},
      {pool_row("2x2 stride 2, odd, up").input(5, 7, 9).kernel(2).stride(2).ceil(), 4, 5},
      {pool_row("window in the pads").input(2, 2, 2).kernel(2).stride(2).pads(2, 2, 0, 0), 2, 2},
  };
  for (const expect& e : rows) {
    const pool_geometry g = e.row.geometry();
    SCOPED_TRACE(e.row.what());
    EXPECT_TRUE(g.valid()) << g;
    EXPECT_EQ(g.out_h, e.out_h);
    EXPECT_EQ(g.out_w, e.out_w);
  }
}

}  // namespace
