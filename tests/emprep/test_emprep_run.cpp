/*
 * Checks emprep::run on ordinary trees: a full move with mode, owner and timestamps, how the state
 * of data/oem decides the scan broadcast, absent markers, a missing or failing service, build-date
 * stamping across time zones, the SDK-dependent descriptor, a partly failed move, and the
 * production environment. Most tests use the fixture's recording environment; the last uses
 * production_environment with the fake registered as the service. split_prefixed and tagged take
 * apart the captured log, whose EM_LOG lines carry a line-number and function prefix.
 */
#include <cutils/properties.h>

#include <cctype>

#include "emprep_fixture.h"

namespace emtest {
namespace {

using testsupport::LogEntry;

// Splits "<line>:<function>(): <message>"; false when the text lacks the prefix.
bool split_prefixed(const std::string& text, std::string* func, std::string* message) {
  // For "123:main(): exit emprep" the digits end at 3, the "(): " search from 4 finds 8, and the
  // split gives func "main" and message "exit emprep".
  size_t digits = 0;
  while (digits < text.size() && isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  // Rejects text with no leading digits, digits running to the end, or no colon right after them.
  if (digits == 0 || digits >= text.size() || text[digits] != ':') return false;
  size_t close = text.find("(): ", digits + 1);
  // close == digits + 1 would mean an empty function name.
  if (close == std::string::npos || close == digits + 1) return false;
  *func = text.substr(digits + 1, close - digits - 1);
  *message = text.substr(close + 4);
  // The name may hold only ASCII letters and underscores; a digit or space makes this false even
  // though func and message were already written.
  return func->find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_") ==
         std::string::npos;
}

// Keeps capture order, so front() and back() are the first and last lines with that tag.
std::vector<LogEntry> tagged(const testsupport::LogCapture& logs, const std::string& tag) {
  std::vector<LogEntry> out;
  for (const auto& e : logs.entries())
    if (e.tag == tag) out.push_back(e);
  return out;
}

TEST_F(EmprepTest, MovesMarkersAndTreesWithModeOwnerDateAndRemovesSources) {
  // Two full buffers plus 12345 bytes make the copy take three chunks, the last one partial.
  const std::string big = pattern(emprep::kCopyBufferSize * 2 + 12345);
  root.write("data/tfdata/.sdcard_version", "version 3");
  root.write("data/tfdata/.clear_sdcard.ini", "[clear]\n");
  root.write("data/tfdata/a.txt", "alpha");
  root.write("data/tfdata/empty", "");
  root.write("data/tfdata/.hidden", "hidden");
  root.write("data/tfdata/sub/deeper/big.bin", big);
  root.write("data/oem/o.txt", "oem");
  root.write("data/oem/od/p.txt", "nested oem");
  // An earlier file and directory at the destination are replaced and reused.
  root.write("data/media/0/a.txt", "stale content that is longer");
  root.mkdirs("data/media/0/od");
  // The build date property becomes both mtime and atime of every moved file.
  props["ro.build.date.utc"] = "1600000000";

  emprep::RunReport report;
  EXPECT_EQ(emprep::run(env(), &report), 0);

  const std::map<std::string, std::string> files = {{".sdcard_version", "version 3"},
                                                    {".clear_sdcard.ini", "[clear]\n"},
                                                    {"a.txt", "alpha"},
                                                    {"empty", ""},
                                                    {".hidden", "hidden"},
                                                    {"sub/deeper/big.bin", big},
                                                    {"o.txt", "oem"},
                                                    {"od/p.txt", "nested oem"}};
  for (const auto& [rel, content] : files) {
    std::string dst = "data/media/0/" + rel;
    struct stat st = root.lstat_of(dst);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << rel;
    EXPECT_EQ(st.st_mode & 07777, 0775u) << rel;
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000) << rel;
    EXPECT_EQ(st.st_atim.tv_sec, 1600000000) << rel;
    EXPECT_TRUE(root.read(dst) == content) << rel;
    EXPECT_TRUE(owner_recorded(dst)) << rel;
  }
  for (const char* dir : {"sub", "sub/deeper", "od"}) {
    std::string dst = std::string("data/media/0/") + dir;
    struct stat st = root.lstat_of(dst);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0775u) << dir;
    EXPECT_TRUE(owner_recorded(dst)) << dir;
  }
  // Every emptied source directory is removed, the roots included.
  EXPECT_FALSE(root.exists("data/tfdata"));
  EXPECT_FALSE(root.exists("data/oem"));

  // Exactly one sleep, of 5, during the run.
  EXPECT_EQ(sleeps, std::vector<unsigned>{5});
  ASSERT_EQ(service->calls().size(), 1u);
  EXPECT_TRUE(service->calls()[0] == kScanRequest);
  // The service is looked up once, under the instance name "default".
  EXPECT_EQ(instances, std::vector<std::string>{"default"});
  EXPECT_EQ(report.oem_result, 0);
  EXPECT_TRUE(report.broadcast_requested);
  EXPECT_TRUE(report.broadcast_result);

  auto atcid = tagged(logs, "ATCID");
  ASSERT_EQ(atcid.size(), 1u);
  // The broadcast line goes under the ATCID tag and ends with a newline.
  EXPECT_EQ(atcid[0].text,
            "sendBroadcastFromAtcid com.android.providers.media "
            "android.intent.action.MEDIA_SCANNER_SCAN_FILE --ed /storage/emulated/0\n");
  // Every other line carries the line-and-function prefix under EM_LOG.
  for (const auto& e : logs.entries())
    if (e.tag != "ATCID") {
      std::string func, message;
      EXPECT_EQ(e.tag, "EM_LOG") << e.text;
      EXPECT_TRUE(split_prefixed(e.text, &func, &message)) << e.text;
    }
  auto em = tagged(logs, "EM_LOG");
  // An opening and a closing line are both needed for the front and back checks.
  ASSERT_GE(em.size(), 2u);
  std::string func, message;
  ASSERT_TRUE(split_prefixed(em.front().text, &func, &message));
  EXPECT_EQ(func, "qor_get_android_sdk_version");
  EXPECT_EQ(message, "ro.build.version.sdk:18");
  ASSERT_TRUE(split_prefixed(em.back().text, &func, &message));
  EXPECT_EQ(func, "main");
  EXPECT_EQ(message, "exit emprep");
  EXPECT_EQ(logs.count("main(): entry emprep", ANDROID_LOG_DEBUG), 1);
  const std::string big_line = "copy " + root.at("data/tfdata/sub/deeper/big.bin") + " > " +
                               root.at("data/media/0/sub/deeper/big.bin") +
                               " fsize:" + std::to_string(big.size());
  // The copy of the large file logs its source, destination and size once, at error priority.
  EXPECT_EQ(logs.count(big_line, ANDROID_LOG_ERROR), 1) << logs.dump();
  // Each created directory gets an error-priority mkdir line.
  EXPECT_EQ(logs.count("mkdir " + root.at("data/media/0/sub/deeper"), ANDROID_LOG_ERROR), 1);

  // A second run finds nothing left to move and changes nothing.
  logs.clear();
  EXPECT_EQ(emprep::run(env(), &report), 0);
  // With data/oem gone the oem pass returns -1, so no second broadcast is sent, as the unchanged
  // call count shows.
  EXPECT_EQ(report.oem_result, -1);
  EXPECT_EQ(service->calls().size(), 1u);
  EXPECT_TRUE(root.read("data/media/0/sub/deeper/big.bin") == big);
}

// Which source roots exist decides the walk's result and so the broadcast.
TEST_F(EmprepTest, BroadcastFollowsTheOemPass) {
  struct Case {
    const char* name;
    bool tfdata;
    const char* oem;  // nullptr: absent; "dir", "file" or "link"
    bool broadcast;
    const char* log;
  };
  const Case cases[] = {
      {"nothing", false, nullptr, false, "access "},
      {"tfdata only", true, nullptr, false, "access "},
      {"empty oem", false, "dir", true, nullptr},
      {"both", true, "dir", true, nullptr},
      {"oem is a file", true, "file", false, "open "},
      {"oem is a link to a directory", true, "link", false, "open "},
  };
  // Each case starts from an empty data tree and a fresh fake; env() picks up the new service
  // through this.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir outside;
    remove_tree(root.at("data"));
    root.mkdirs("data/media/0");
    service = std::make_shared<FakeTolmEm>();
    logs.clear();
    if (c.tfdata) root.write("data/tfdata/t", "t");
    if (c.oem && std::string(c.oem) == "dir") root.mkdirs("data/oem");
    if (c.oem && std::string(c.oem) == "file") root.write("data/oem", "not a directory");
    if (c.oem && std::string(c.oem) == "link") {
      outside.write("x", "outside");
      // data/oem becomes a link to a real outside directory, which the walk must not enter.
      root.symlink_to(outside.path(), "data/oem");
    }

    emprep::RunReport report;
    emprep::run(env(), &report);
    // Only an existing data/oem directory, even an empty one, yields oem_result 0 and a broadcast;
    // data/tfdata has no effect on it.
    EXPECT_EQ(report.broadcast_requested, c.broadcast);
    EXPECT_EQ(service->calls().size(), c.broadcast ? 1u : 0u);
    EXPECT_EQ(report.oem_result, c.broadcast ? 0 : -1);
    // A missing data/oem logs an access error; a file or link there logs an open error.
    if (c.log) {
      EXPECT_EQ(logs.count(std::string(c.log) + root.at("data/oem") + " error:", ANDROID_LOG_ERROR), 1)
          << logs.dump();
    }
    if (c.tfdata) {
      EXPECT_EQ(root.read("data/media/0/t"), "t");
    }
    if (c.oem && std::string(c.oem) == "link") {
      // The outside file is neither moved nor removed.
      EXPECT_EQ(outside.read("x"), "outside");
      EXPECT_FALSE(root.exists("data/media/0/x"));
    }
  }
}

TEST_F(EmprepTest, AbsentMarkersOnlyLog) {
  emprep::run(env());
  for (const char* marker : {".sdcard_version", ".clear_sdcard.ini"}) {
    const std::string src = root.at(std::string("data/tfdata/") + marker);
    // A missing marker still logs the copy line with size 0, then the open failure at debug
    // priority.
    EXPECT_EQ(logs.count("copy " + src + " > " + root.at(std::string("data/media/0/") + marker) + " fsize:0",
                         ANDROID_LOG_ERROR),
              1);
    EXPECT_EQ(logs.count("open " + src + " Error:No such file or directory", ANDROID_LOG_DEBUG), 1);
    EXPECT_FALSE(root.exists(std::string("data/media/0/") + marker));
  }
  EXPECT_EQ(logs.count(" fsize 0 "), 0);
  // Nothing was created, so no ownership call is made.
  EXPECT_TRUE(owner_calls.empty());
}

TEST_F(EmprepTest, MissingOrFailingServiceIsLoggedAndReported) {
  root.mkdirs("data/oem");
  emprep::Environment e = env();
  e.em_service = [](const std::string&) { return std::shared_ptr<emprep::ITolmEm>(); };
  emprep::RunReport report;
  EXPECT_EQ(emprep::run(e, &report), 0);
  EXPECT_TRUE(report.broadcast_requested);
  EXPECT_FALSE(report.broadcast_result);
  int null_lines = 0;
  for (const auto& entry : logs.entries())
    if (entry.text == "startTolmEM::getService() is null\n") {
      EXPECT_EQ(entry.tag, "");  // logged with a null tag
      ++null_lines;
    }
  EXPECT_EQ(null_lines, 1) << logs.dump();

  // data/oem is recreated because the previous run removed the empty oem root.
  root.mkdirs("data/oem");
  // Now the service is found but reports failure; the call is still recorded and broadcast_result
  // is false.
  service->set_result(false);
  EXPECT_EQ(emprep::run(env(), &report), 0);
  EXPECT_FALSE(report.broadcast_result);
  EXPECT_EQ(service->calls().size(), 1u);
}

// The stamp is the build instant itself, whatever the local zone.
TEST_F(EmprepTest, BuildDateStampsTheInstantInAnyZone) {
  struct Case {
    const char* property;  // nullptr: unset
    const char* tz;
    time_t expected;
  };
  const Case cases[] = {
      {"0", "UTC0", 0},
      {"0", "EST5EDT", 0},
      {nullptr, "UTC0", 1384936600},
      {"1700000000", "CET-1CEST", 1700000000},
  };
  // TZ is saved and restored so later tests see the original zone.
  const char* old_tz = getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.property ? c.property : "unset") + " " + c.tz);
    setenv("TZ", c.tz, 1);
    // tzset makes the C library reread TZ before the run converts any time.
    tzset();
    props.clear();
    if (c.property) props["ro.build.date.utc"] = c.property;
    // Rewritten each case because the previous run moved it out.
    root.write("data/oem/f", "x");
    emprep::run(env());
    struct stat st = root.lstat_of("data/media/0/f");
    // "0" under EST5EDT still gives 0, so the property is applied as an instant and not through
    // local time; with the property unset the tool stamps a fixed default instant.
    EXPECT_EQ(st.st_mtim.tv_sec, c.expected);
    EXPECT_EQ(st.st_atim.tv_sec, c.expected);
  }
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST_F(EmprepTest, SdkLevelSelectsTheDescriptor) {
  struct Case {
    const char* sdk;
    const char16_t* descriptor;
  };
  const Case cases[] = {
      {nullptr, u"com.tolm.services.engineerutile.IQOREngineerUtileService"},
      {"25", u"com.tolm.services.engineerutile.IQOREngineerUtileService"},
      {"26", u"tolm.app.engineerutile.IQOREngineerUtileService"},
      {"28", u"tolm.app.engineerutile.IQOREngineerUtileService"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sdk ? c.sdk : "unset");
    props.clear();
    logs.clear();
    // Unset, the level logged below is 18 and the older descriptor is chosen; the cases show the
    // switch falls between levels 25 and 26.
    if (c.sdk) props["ro.build.version.sdk"] = c.sdk;
    emprep::RunReport report;
    emprep::run(env(), &report);
    EXPECT_TRUE(report.descriptor == c.descriptor);
    // The level the tool read is logged once, including the default when the property is unset.
    EXPECT_EQ(logs.count(std::string("qor_get_android_sdk_version(): ro.build.version.sdk:") +
                         (c.sdk ? c.sdk : "18")),
              1);
  }
}

// A file that cannot be moved keeps its source and every directory above it.
TEST_F(EmprepTest, FailedFileKeepsItsSourceAndDirectories) {
  root.write("data/oem/keep/blocked", "must survive");
  root.write("data/oem/keep/fine", "moves");
  root.write("data/oem/other/also", "moves too");
  // Root-proof failure: the destination name is a non-empty directory.
  root.write("data/media/0/keep/blocked/occupant", "occupant");

  emprep::RunReport report;
  emprep::run(env(), &report);
  // The blocked file stays in the source, and so does keep above it.
  EXPECT_EQ(root.read("data/oem/keep/blocked"), "must survive");
  EXPECT_EQ(root.read("data/media/0/keep/blocked/occupant"), "occupant");
  EXPECT_EQ(root.read("data/media/0/keep/fine"), "moves");
  EXPECT_FALSE(root.exists("data/oem/keep/fine"));
  // other held only a moved file, so it is removed entirely.
  EXPECT_FALSE(root.exists("data/oem/other"));
  EXPECT_EQ(root.read("data/media/0/other/also"), "moves too");
  EXPECT_FALSE(owner_recorded("data/media/0/keep/blocked"));
  // One failed file does not fail the oem pass, so the broadcast is still sent.
  EXPECT_EQ(report.oem_result, 0);
  EXPECT_EQ(service->calls().size(), 1u);
  EXPECT_EQ(logs.count("open " + root.at("data/media/0/keep/blocked") + " Error:"), 1) << logs.dump();
  // 12 is the byte length of "must survive", the file whose copy failed.
  EXPECT_EQ(logs.count("fsize 12 Error:"), 1) << logs.dump();
}

// The production environment: platform property store, service registry and
// real fchown (checked when privileged).
TEST_F(EmprepTest, ProductionEnvironmentUsesThePlatform) {
  using ::vendor::factory::hardware::tolmem::V1_0::ITolmEm;
  // The property store is cleared before and after so values set here do not reach other tests.
  property_store_clear();
  ASSERT_EQ(property_set("ro.build.date.utc", "1234567890"), 0);
  ASSERT_EQ(property_set("ro.build.version.sdk", "28"), 0);
  // Registering the fake lets the production service lookup find it; it is unregistered right
  // after the run so a failing assertion below cannot leave it registered.
  ITolmEm::registerService(service);
  root.write("data/oem/d/f", "payload");

  emprep::Environment e = emprep::production_environment();
  // production_environment leaves root empty; the test points it at the temporary tree.
  EXPECT_EQ(e.root, "");
  e.root = root.path();
  // Replacing sleep keeps the real delay out of the test.
  e.sleep = [this](unsigned s) { sleeps.push_back(s); };
  emprep::RunReport report;
  emprep::run(e, &report);
  ITolmEm::registerService(nullptr);
  property_store_clear();

  EXPECT_TRUE(report.descriptor == u"tolm.app.engineerutile.IQOREngineerUtileService");
  ASSERT_EQ(service->calls().size(), 1u);
  EXPECT_TRUE(service->calls()[0] == kScanRequest);
  struct stat st = root.lstat_of("data/media/0/d/f");
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  EXPECT_EQ(st.st_mode & 07777, 0775u);
  // Ownership can only be checked as root, since fchown to other ids needs privilege; unprivileged
  // runs skip these checks.
  if (geteuid() == 0) {
    emprep::OwnerIds ids = e.media_rw_ids();
    EXPECT_EQ(st.st_uid, ids.uid);
    EXPECT_EQ(st.st_gid, ids.gid);
    EXPECT_EQ(root.lstat_of("data/media/0/d").st_uid, ids.uid);
  }
}

}  // namespace
}  // namespace emtest
