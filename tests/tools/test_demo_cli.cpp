// The demo program through its command line: a bad option value is named with
// the values it takes and leaves no file; a bad picture is named with what is
// wrong with it; a run that fails leaves no file; both option forms give the
// same run; the output says what the library did (the turn applied, the
// network that ran) and shows the library's own log only with --verbose.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A temporary folder of its own per test, so that runs at the same time do not meet.
class DemoCli : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "omnimask_cli_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    prefix_ = dir_ + "/out";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Runs the demo with `args` (shell words) and the environment assignments
  // `env`; returns its exit status, stdout and stderr together in *out.
  int run(const std::string& args, std::string* out, const std::string& env = "") {
    const std::string log = dir_ + "/log.txt";
    const std::string cmd =
        env + " " + OMNIMASK_DEMO_PATH + " --prefix '" + prefix_ + "' " + args + " > '" + log + "' 2>&1";
    const int status = std::system(cmd.c_str());
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    *out = text.str();
    fs::remove(log);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    return names;
  }

  std::string read(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  std::string dir_, prefix_;
};

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(DemoCli, BadValuesAreNamedWithWhatTheOptionTakesAndWriteNothing) {
  const struct {
    const char* args;
    const char* message;
  } cases[] = {
      {"--selector 5", "--selector 5: not a network; use 6, 8 or 9"},
      {"--selector 7", "--selector 7: not a network; use 6, 8 or 9"},
      {"--selector 8x", "--selector 8x: not a network; use 6, 8 or 9"},
      {"--selector", "--selector needs a value"},
      {"--selector --prefix x", "--selector needs a value (--prefix is the next option)"},
      {"--selector=5", "--selector 5: not a network; use 6, 8 or 9"},
      {"--selector=", "--selector needs a value (it is empty)"},
      {"--rotation ninety", "--rotation ninety: not a whole number; use 0, 90, 180 or 270"},
      {"--rotation 99999999999", "--rotation 99999999999: not a whole number"},
      {"--threshold 65537", "--threshold 65537: use a pixel count of the network's image from 0 to 16384"},
      {"--threshold 65537 --selector 6", "--threshold 65537: use a pixel count"},
      {"--threshold -1", "--threshold -1: use a pixel count"},
      // Against the network asked for, whichever option comes first.
      {"--threshold 16385",
       "--threshold 16385: selector 8's network works on a 128x128 image; use a pixel "
       "count from 0 to 16384"},
      {"--selector 6 --selector 8 --threshold=20000", "--threshold 20000: selector 8's network"},
      {"--format yuv", "--format yuv: use nv21 or bgr888"},
      {"--frames 0", "--frames 0: use a whole number from 1 to 100000"},
      {"--frames 100001", "--frames 100001: use a whole number from 1 to 100000"},
      {"--frames=x1", "--frames x1: use a whole number from 1 to 100000"},
      {"--rotation", "--rotation needs a value"},
      {"--loud", "--loud: unknown option"},
      {"--loud=1", "--loud: unknown option"},
      {"--verbose=yes", "--verbose takes no value"},
      {"a.png b.png", "b.png: one picture only (a.png is already given)"},
      {"--prefix ''", "--prefix needs a value (it is empty)"},
      {"--format=", "--format needs a value (it is empty)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::string out;
    EXPECT_EQ(run(c.args, &out), 2);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_EQ(out.find("usage:"), std::string::npos) << "the whole usage text again:\n" << out;
    EXPECT_TRUE(files().empty());
  }
}

TEST_F(DemoCli, AFailedRunLeavesNoFile) {
  // A missing picture; an output folder that does not exist; and an overlay
  // that cannot be written after the scene and the mask were.
  fs::create_directory(prefix_ + "_overlay.png");
  const struct {
    std::string args;
    std::string message;
  } cases[] = {
      {"'" + dir_ + "/missing.png'", "cannot read"},
      {"--frames 1 --prefix '" + dir_ + "/no/such/folder'", "cannot write"},
      {"--frames 1", "cannot write " + prefix_ + "_overlay.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::string out;
    EXPECT_EQ(run(c.args, &out), 1);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_EQ(files(), std::vector<std::string>{"out_overlay.png"});
  }
}

// A picture that cannot be read is named with what is wrong with it, and no
// file is written.
TEST_F(DemoCli, BadPicturesAreNamedWithWhatIsWrong) {
  const std::string pics = dir_ + "/pics";
  fs::create_directory(pics);
  std::ofstream(pics + "/empty.png").close();
  std::ofstream(pics + "/notes.png") << "not a picture at all\n";
  std::ofstream(pics + "/cut.png", std::ios::binary) << std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  fs::create_directory(pics + "/folder.png");
  const struct {
    const char* name;
    const char* what;
  } cases[] = {
      {"empty.png", ": the file is empty; give a PNG picture"},
      {"notes.png", ": not a PNG picture (no PNG signature at its start); the demo reads PNG only"},
      {"cut.png", ": a damaged PNG picture ("},
      {"folder.png", ": Is a directory"},
      {"missing.png", ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(run("'" + pics + "/" + c.name + "'", &out), 1);
    EXPECT_NE(out.find("cannot read " + pics + "/" + c.name + c.what), std::string::npos) << out;
    EXPECT_EQ(files(), std::vector<std::string>{"pics"});
  }
}

// Every option's value may follow an '=': the run is the one of the spaced form.
TEST_F(DemoCli, OptionsTakeTheirValueAfterASpaceOrAnEqualsSign) {
  const std::string spaced = "--frames 2 --rotation 90 --format bgr888 --threshold 100 --selector 8";
  const std::string joined = "--frames=2 --rotation=90 --format=bgr888 --threshold=100 --selector=8";
  std::string out;
  ASSERT_EQ(run(spaced, &out), 0) << out;
  const std::string mask = read(prefix_ + "_mask.png");
  ASSERT_EQ(run(joined + " --prefix='" + dir_ + "/joined'", &out), 0) << out;
  for (const char* line :
       {"rotation:  90, a quarter turn clockwise\n", "frame:     BGR888 640x480", "median of 2",
        "threshold: 100 foreground pixels of the network's 16384\n", "network:   selector 8,"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(read(dir_ + "/joined_mask.png"), mask);
}

TEST_F(DemoCli, TheTurnPrintedIsTheOneTheLibraryApplies) {
  const struct {
    const char* rotation;
    const char* line;
  } cases[] = {
      {"0", "rotation:  0, no turn\n"},
      {"90", "rotation:  90, a quarter turn clockwise\n"},
      {"180", "rotation:  180, a vertical flip (rows reversed, not a half turn)\n"},
      {"270", "rotation:  270, a quarter turn counter-clockwise\n"},
      {"-90", "rotation:  -90, which the library treats as no turn (it turns only by 90, 180 or 270)\n"},
      {"45", "rotation:  45, which the library treats as no turn"},
      {"360", "rotation:  360, which the library treats as no turn"},
  };
  std::map<std::string, std::string> masks;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rotation);
    std::string out;
    ASSERT_EQ(run(std::string("--frames 1 --rotation ") + c.rotation, &out), 0) << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    masks[c.rotation] = read(prefix_ + "_mask.png");
  }
  // A turn the library does not make gives the mask of no turn.
  EXPECT_EQ(masks["-90"], masks["0"]);
  EXPECT_EQ(masks["45"], masks["0"]);
  EXPECT_NE(masks["90"], masks["0"]);
}

// Without an OpenCL platform the multi-task selectors run the portrait
// network; the demo says so, and the mask is selector 8's.
TEST_F(DemoCli, AFallbackToThePortraitNetworkIsSaid) {
  const std::string no_opencl = "OCL_ICD_VENDORS='" + dir_ + "/no-icd'";
  std::string out;
  ASSERT_EQ(run("--frames 1 --selector 8", &out, no_opencl), 0) << out;
  EXPECT_NE(out.find("network:   selector 8, the portrait network on the CPU"), std::string::npos) << out;
  const std::string portrait = read(prefix_ + "_mask.png");
  ASSERT_FALSE(portrait.empty());
  for (const char* selector : {"6", "9"}) {
    SCOPED_TRACE(selector);
    ASSERT_EQ(run(std::string("--frames 1 --selector ") + selector, &out, no_opencl), 0) << out;
    EXPECT_NE(out.find(std::string("network:   selector ") + selector +
                       " asked for a multi-task network on the GPU, but the library ran the portrait\n"
                       "           network (selector 8) on the CPU instead"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("--selector 8 gives the same mask"), std::string::npos) << out;
    EXPECT_EQ(out.find("scene:"), std::string::npos) << out;
    EXPECT_EQ(read(prefix_ + "_mask.png"), portrait);
  }
}

TEST_F(DemoCli, TheThresholdIsInNetworkPixels) {
  std::string out;
  ASSERT_EQ(run("--help", &out), 0);
  EXPECT_NE(out.find("N counts pixels of the network's image, not of the picture"), std::string::npos) << out;
  EXPECT_NE(out.find("at most 16384 (128x128) for 8"), std::string::npos) << out;

  // The sample scene's figure covers about 4,300 of the network's 16,384 pixels.
  ASSERT_EQ(run("--frames 3 --threshold 16384", &out), 0) << out;
  EXPECT_NE(out.find("threshold: 16384 foreground pixels of the network's 16384\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("mask:      0.0% foreground\n"), std::string::npos) << out;
  ASSERT_EQ(run("--frames 3 --threshold 100", &out), 0) << out;
  EXPECT_EQ(out.find("mask:      0.0% foreground"), std::string::npos) << out;

  // 6 and 9 take up to 65,536; when their network falls back to the portrait
  // one, the demo says the threshold is beyond that network's image.
  const std::string no_opencl = "OCL_ICD_VENDORS='" + dir_ + "/no-icd'";
  for (const char* selector : {"6", "9"}) {
    SCOPED_TRACE(selector);
    ASSERT_EQ(run(std::string("--frames 1 --threshold 65536 --selector ") + selector, &out, no_opencl), 0)
        << out;
    EXPECT_NE(out.find("threshold: 65536 foreground pixels, more than the 16384 of the portrait network's "
                       "image that\n           ran instead: every mask of that network comes back empty\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("mask:      0.0% foreground\n"), std::string::npos) << out;
  }
}

// A plain run shows the demo's own summary only; --verbose adds the library's
// lines: the small-foreground warning of the first frame (not of every
// frame) and, where an OpenCL platform without a GPU is installed (PoCL
// here), the engine's word on the missing GPU.
TEST_F(DemoCli, TheLibrarysLogOnlyWithVerbose) {
  const std::string args = "--frames 3 --threshold 16384 --selector 6";
  std::string out;
  ASSERT_EQ(run(args, &out), 0) << out;
  for (const char* library :
       {"LOG_ZEST", "LOG_OMNIMASK", "No Required Hardware", "warning fg is too small"}) {
    EXPECT_EQ(out.find(library), std::string::npos) << library << "\n" << out;
  }
  EXPECT_EQ(out.compare(0, 9, "picture: "), 0) << out;
  ASSERT_EQ(run(args + " --verbose", &out), 0) << out;
  EXPECT_EQ(count(out, "I/LOG_OMNIMASK: warning fg is too small sum = "), 1) << out;
  EXPECT_LE(count(out, "E/LOG_ZEST: "), 1) << out;
  EXPECT_NE(out.find("network:   selector 6 "), std::string::npos) << out;
}

// make demo runs the program through tools/demo.sh, which puts a relative
// --prefix (either form) under <build>/demo/, making its folders, and keeps
// an absolute one.
TEST_F(DemoCli, TheScriptPutsARelativePrefixUnderTheBuildsDemoFolder) {
#ifndef DEMO_SCRIPT
  GTEST_SKIP() << "the script runs the build machine's program";
#else
  const std::string build = dir_ + "/build";
  fs::create_directories(build + "/tools");
  fs::create_symlink(DEMO_PROGRAM, build + "/tools/omnimask_demo");
  const struct {
    std::string args;
    std::string mask;  // where the mask lands
  } cases[] = {
      {"", build + "/demo/omnimask_mask.png"},
      {"--prefix run1", build + "/demo/run1_mask.png"},
      {"--prefix=sub/run2", build + "/demo/sub/run2_mask.png"},
      {"--prefix '" + dir_ + "/abs'", dir_ + "/abs_mask.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string cmd = std::string("cd '") + dir_ + "' && bash " + DEMO_SCRIPT + " '" + build +
                            "' --frames 1 " + c.args + " > out.txt 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << read(dir_ + "/out.txt");
    EXPECT_TRUE(fs::exists(c.mask)) << read(dir_ + "/out.txt");
  }
  // Nothing lands in the folder the script was started from.
  EXPECT_FALSE(fs::exists(dir_ + "/run1_mask.png"));
  std::string out;
  const std::string missing =
      std::string("bash ") + DEMO_SCRIPT + " '" + build + "' --prefix --frames 1 2>&1";
  FILE* p = popen(missing.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  EXPECT_NE(pclose(p), 0);
  EXPECT_NE(out.find("--prefix needs a value (--frames is the next option)"), std::string::npos) << out;
#endif
}

}  // namespace
