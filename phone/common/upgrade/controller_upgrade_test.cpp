// The upgrade controller on the phone loop's test clock against the stand-in
// service's upgrade server on port 69, in a private network namespace.
#include "phone/common/upgrade/controller_upgrade.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/cmdline/cmdline.h"
#include "base/qzloop/qzloop.h"
#include "phone/common/datafolder/data_folder.h"
#include "phone/common/model/model.h"
#include "phone/common/ploop/ploop.h"
#include "phone/common/upgrade/upgrade_download.h"
#include "tests/support/private_netns.h"
#include "tests/support/python_oracle.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clock.h"
#include "tests/support/test_process.h"
#include "tests/support/upgrade_service.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;

// What the controller asks of networking and the controllers, counted.
int networking_restarts;
// Both counters are stop conditions as well as results: run() is often told to end once one of
// them rises, and prepare() sets them back to zero.
int reboots;
// The linker's --wrap option sends calls for a symbol to the same name with __wrap_ in front. The
// rest of the name is the mangled C++ one, and extern "C" keeps it from being mangled a second
// time, so a change of signature in the real function needs a new name here.
extern "C" void __wrap__Z18networking_restartv() { networking_restarts++; }
extern "C" void __wrap__Z17controller_rebootv() { reboots++; }

namespace {

// The options the core registers for the whole program, as it does.
bool opt_skip_upgrade, opt_force_upgrade, opt_imitate_current;
const char *opt_http_ip = "10.192.1.15";

// All of the set-up is in the constructor and not in SetUp(), so the folders and options are in
// place as soon as the object exists. The temporary folder is a member and lasts as long as the
// environment does.
struct environment : ::testing::Environment {
  temp_dir dir{"qz_upgrade_ctl_"};
  environment() {
    setenv("XDG_DATA_HOME", dir.path.c_str(), 1);
    setenv("TMPDIR", dir.path.c_str(), 1);
    cmdline_option_register("skip_upgrade", cmdline_boolean_handler, CMDLINE_OPTIONAL_ARGUMENT, &opt_skip_upgrade,
                            "", nullptr);
    cmdline_option_register("force_upgrade", cmdline_boolean_handler, CMDLINE_OPTIONAL_ARGUMENT,
                            &opt_force_upgrade, "", nullptr);
    cmdline_option_register("imitate_current", cmdline_boolean_handler, CMDLINE_OPTIONAL_ARGUMENT,
                            &opt_imitate_current, "", nullptr);
    cmdline_option_register("http_ip", cmdline_ip_handler, CMDLINE_REQUIRED_ARGUMENT, &opt_http_ip, "", nullptr);
  }
};
// This runs during static initialisation, before main. GoogleTest takes ownership of the object
// and deletes it, so nothing here may delete env.
[[maybe_unused]] environment *env = static_cast<environment *>(::testing::AddGlobalTestEnvironment(new environment));

// prepare() puts this version and revision into the model as the running build. A reply that asks
// for the same pair ends the check without a download.
constexpr uint32_t running_version = upgrade_version_word(2, 20, 45);
constexpr uint32_t running_revision = 136821;
// The pair the download tests ask for. It differs from the running one in both version and
// revision.
constexpr uint32_t newer_version = upgrade_version_word(2, 21, 0);
constexpr uint32_t newer_revision = 140000;

std::string hex(uint32_t v) { return upgrade_hex(v); }
std::string reply(uint32_t version, uint32_t revision) { return upgrade_reply(version, revision); }
std::string json_text(const std::string &s) { return upgrade_json_text(s); }

// A file that cannot be opened reads as an empty string and not as a failure, so a missing file
// shows up only in the comparison that follows.
std::string read_file(const fs::path &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One change of state as run() saw it. Entry and text are taken right after the step that changed
// the state; a status line that changes later within the same state is not noted.
struct visit {
  int64_t ms;  // on the test clock, since the start
  upgrade_state state;
  uint32_t entry;  // the status line then
  std::string text;
};

// A test calls prepare(), then serve() with the answers, options() with the command line, and
// run() to drive the controller. It then looks at visits through find() and count(), at the
// service's record through requests(), and at the files under data. Tests that run the controller
// more than once destroy it between runs, because run() creates it anew.
class UpgradeController : public ::testing::Test {
 protected:
  // Runs once for the suite, so the loop and the model are shared by its tests. That is why
  // prepare() has to write the phone's fields again each time.
  static void SetUpTestSuite() {
    ASSERT_EQ(ploop_create(), ERROR_SUCCESS);
    ASSERT_TRUE(model_create_read_id_only());
  }

  // Inside the test's own network namespace, where port 69 is free.
  void prepare() {
    // Set before anything else is made, so that TearDown() cleans up even when a later step of the
    // set-up fails.
    inside = true;
    work = std::make_unique<temp_dir>("qz_upgrade_row_");
    keys();
    opt_skip_upgrade = opt_force_upgrade = opt_imitate_current = false;
    networking_restarts = reboots = 0;
    // The data folder is emptied so that a stored build, a boot hint or a remembered refusal from
    // an earlier test cannot change what the controller decides.
    char home[4096];
    data_folder_home_text(home, sizeof home);
    data = home;
    fs::remove_all(data);
    model_phone_t *phone = model_get_phone();
    phone->fw_version = running_version;
    phone->fw_revision = running_revision;
    // Zero stands for the installed build and not a stored chunk, which leaves chunk 1 free for
    // the download tests.
    phone->chunk_number = 0;
    // The server the controller asks unless an option or a reply names another one. The address is
    // converted to network byte order, while the port is given as a plain number.
    qz_sock_addr_construct_addr4_port(&phone->stbc_address, htonl(INADDR_LOOPBACK), 69);
  }

  void TearDown() override {
    // A test that returned before prepare() has no controller, folder or service to take down.
    if (!inside) return;
    // The controller goes first, then the loop gets to run what is still outstanding, and the
    // service is stopped last, so that leftovers are dealt with here and not in the next test.
    controller_upgrade_destroy();
    qzloop_run_outstanding(ploop_get(), 20, nullptr);
    service.reset();
  }

  // Makes a fresh key pair for each test. The private key signs the images that image() packs, and
  // options() hands the public one to the controller, so a build counts as signed only if both
  // come from the same test.
  void keys() {
    priv = work->path + "/key.pem";
    pub = work->path + "/key.pub";
    ASSERT_TRUE(test_run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", priv}));
    ASSERT_TRUE(test_run({"openssl", "pkey", "-in", priv, "-pubout", "-out", pub}));
  }

  // A signed build image in a file; extra goes to the packer's call.
  // The entries are a Python list of (name, content, mode); by default the
  // build's three programs.
  std::string image(uint32_t version, uint32_t revision, const std::string &key_argument, const std::string &name,
                    const std::string &entries = "[('bin/quorvane', b'#!/bin/sh\\n', 0o100755), "
                                                 "('bin/quorvane-c', b'c', 0o100755), ('bin/quorvane-u', b'u', 0o100755)]") {
    std::string file = work->path + "/" + name;
    // The arguments are pasted into the script as Python source, not passed as data. A key path
    // must therefore bring its own quotes, as in "'" + priv + "'", while None packs an unsigned
    // build. The output path goes in as sys.argv[1] and needs no quoting.
    std::string script = "import sys\nsys.path.insert(0, '" QZ_SOURCE_DIR
                         "/tools/upgrade')\nimport pack_build\n"
                         "z = pack_build.zip_entries(" + entries + ")\n"
                         "open(sys.argv[1], 'wb').write(pack_build.pack(z, " +
                         std::to_string(version) + ", " + std::to_string(revision) + ", " + key_argument + "))\n";
    python_output(script, {file});
    return file;
  }

  // The service with the upgrade role only; scenario is the JSON object's body.
  void serve(const std::string &scenario, const std::vector<std::string> &more = {}) {
    std::string file = work->path + "/scenario.json";
    // The stream is a temporary, closed at the end of this statement, so the scenario is
    // completely written before the service starts.
    std::ofstream(file) << "{" << scenario << "}";
    record = work->path + "/service/upgrade.jsonl";
    std::string ready = work->path + "/ready.json";
    // A ready file left by an earlier service in the same test would end the wait below before the
    // new one is listening.
    fs::remove(ready);
    std::vector<std::string> args = {"python3",        QZ_SOURCE_DIR "/tools/service/service.py",
                                     "--tls-port",     "-1",
                                     "--upgrade-port", "69",
                                     "--folder",       work->path + "/service",
                                     "--ready-file",   ready,
                                     "--upgrade-scenario", file};
    // The test's own arguments come last, after the common ones.
    args.insert(args.end(), more.begin(), more.end());
    service = std::make_unique<test_process>(args);
    // Waiting for the ready file keeps the controller's first request from reaching a port nobody
    // listens on yet. On a timeout the service's output goes into the failure message.
    ASSERT_TRUE(service->pump_until([&] { return fs::exists(ready); }, test_wait_limit))
        << "the service's ready file " << ready << " within " << test_wait_limit.count() << " s:\n"
        << service->output;
  }

  // The parser keeps pointers into the arguments: they live as long as the test.
  void options(std::vector<std::string> args) {
    // The parser expects argv as main gets it, so the program's name takes the first place. The
    // public key is added to every command line, since each test makes a new one.
    args.insert(args.begin(), "upgrade_test");
    args.push_back("--fw-public-key");
    args.push_back(pub);
    // A std::list does not move its elements when it grows, so the strings of an earlier call stay
    // where the parser's pointers expect them.
    arguments.push_back(args);
    std::vector<char *> argv;
    // The pointers have to go to the stored copy. The parameter args is gone when this function
    // returns.
    for (auto &a : arguments.back()) argv.push_back(a.data());
    ASSERT_EQ(cmdline_parse(static_cast<int>(argv.size()), argv.data()), ERROR_SUCCESS);
  }

  // Runs the controller for up to ms of test-clock time, 10 ms a step,
  // noting every change of state; the clock stands still while a request
  // waits for the server. Stops early once until holds.
  void run(int64_t ms, const std::function<bool()> &until = {}) {
    test_clock clock(ploop_get());
    ASSERT_TRUE(controller_upgrade_create(7));
    controller_upgrade_start();
    // Times in visits count from here, after the controller has been started.
    qz_time start = clock.now;
    // The starting state is taken as already seen, so visits begins with the first state after
    // UPGRADE_NEW.
    upgrade_state last = UPGRADE_NEW;
    // A guard in real time. The test clock does not move during a download, so a server that never
    // answers would otherwise keep the loop going for ever.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    // The limit is inclusive: run(2000) still makes a step when 2000 ms have passed on the test
    // clock.
    while ((clock.now - start) / qz_dur_from_ms(1) <= ms) {
      qzloop_step(ploop_get(), 0);
      // The state is looked at once after each step. One that is entered and left within a single
      // step does not appear in visits.
      upgrade_state s = controller_upgrade_get_state();
      if (s != last) {
        uint32_t entries[2] = {};
        char args[2][256] = {};
        controller_upgrade_get_osd_msg(1, 256, entries, args[0]);
        visits.push_back({(clock.now - start) / qz_dur_from_ms(1), s, entries[0], args[0]});
        last = s;
      }
      // Checked after the visit is noted, so the state that fulfils the condition is already in
      // visits when the test looks.
      if (until && until()) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "out of real time\n" << history();
        break;
      }
      // The loop waits in real time for the server and skips the clock's advance. The time the
      // service takes to answer therefore does not count in visits, which is what lets the tests
      // check waits of many seconds to within 20 ms.
      if (upgrade_download_get()->state == UPGRADE_DOWNLOAD_RUNNING) {
        qzloop_step(ploop_get(), 5);
        continue;
      }
      clock.advance(qz_dur_from_ms(10));
    }
  }

  // The first visit of state at or after from_ms; null when none.
  const visit *find(upgrade_state state, int64_t from_ms = 0, uint32_t entry = 0) const {
    // The result points into visits and is good only until the vector is cleared or grows. An
    // entry of 0 matches any status line.
    for (const auto &v : visits)
      if (v.state == state && v.ms >= from_ms && (entry == 0 || v.entry == entry)) return &v;
    return nullptr;
  }

  // Counts how often the state was entered, not how long it lasted.
  size_t count(upgrade_state state) const {
    size_t n = 0;
    for (const auto &v : visits) n += v.state == state;
    return n;
  }

  // The service writes one line for each request, and the file is read afresh on every call. The
  // list grows across restarts of the controller until a test removes the service's folder.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (auto &line : split_lines(read_file(record))) out.push_back(line);
    return out;
  }

  // One line per visit with time, state, entry and text, for the failure messages.
  std::string history() const {
    std::string out;
    for (const auto &v : visits)
      out += std::to_string(v.ms) + "ms " + upgrade_state_to_str(v.state) + " " + std::to_string(v.entry) + " " +
             v.text + "\n";
    return out;
  }

  // True once prepare() has begun; TearDown() does nothing without it.
  bool inside = false;
  // Every command line of the test, kept because the parser holds pointers into it.
  std::list<std::vector<std::string>> arguments;
  std::unique_ptr<temp_dir> work;
  std::unique_ptr<test_process> service;
  std::string priv, pub, record;
  fs::path data;
  std::vector<visit> visits;
};


// The configuration reply's cases: the status line each shows, for how long,
// and where the controller goes then.
TEST_F(UpgradeController, ConfigurationReplies) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  prepare();
  // The answer is the service's reply, entry the status line it must lead to, seconds how long
  // that line stays, and then the state that must follow.
  struct row {
    const char *name;
    std::string answer;
    uint32_t entry;
    int64_t seconds;
    upgrade_state then;
  } rows[] = {
      {"no EVSIPPORT", "EVSIPADD=192.0.2.5,FIRMWARE=" + hex(running_version) + ",FWREVISION=1", 353, 5,
       UPGRADE_GET_CONFIGURATION},
      {"port not a number", "EVSIPADD=192.0.2.5,EVSIPPORT=x,FIRMWARE=1,FWREVISION=1", 353, 5,
       UPGRADE_GET_CONFIGURATION},
      {"busy", "RETRY=30", 349, 30, UPGRADE_GET_CONFIGURATION},
      {"busy without seconds", "RETRY=x", 348, 5, UPGRADE_GET_CONFIGURATION},
      {"unknown device", "DEVICE_UNKNOWN: model 99", 367, 5, UPGRADE_GET_CONFIGURATION},
      {"no build", "NO_FIRMWARE_AVAILABLE", 368, 10, UPGRADE_GET_CONFIGURATION},
      {"over provisioned", "OVER_PROVISIONED", 369, 10, UPGRADE_GET_CONFIGURATION},
      {"bad new server", "EVTFTP=example", 346, 5, UPGRADE_GET_CONFIGURATION},
      {"not found", "{\"status\": 404}", 345, 5, UPGRADE_RESTART_NETWORKING},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    visits.clear();
    // Removes the service's record and other files, so each row starts with an empty folder.
    fs::remove_all(work->path + "/service");
    // An answer that begins with a brace is already a JSON object, such as one with a status code.
    // Anything else is the body of a reply and has to be quoted as a JSON string.
    std::string answer = r.answer[0] == '{' ? r.answer : json_text(r.answer);
    serve("\"replies\": [" + answer + "]");
    options({});
    // The row's own wait plus 6 s to spare: the busy row with 30 s may run for 36000 ms. The first
    // visit to UPGRADE_GET_CONFIGURATION is the request that gets this answer, so only the second
    // one shows that the controller has gone back.
    run(r.seconds * 1000 + 6000, [&] {
      return r.then == UPGRADE_GET_CONFIGURATION ? count(r.then) >= 2 : networking_restarts > 0;
    });
    const visit *error = find(UPGRADE_ERROR, 0, r.entry);
    ASSERT_NE(error, nullptr) << history();
    // Searching from the time of the error passes over the first request for the configuration.
    const visit *next = find(r.then, error->ms);
    ASSERT_NE(next, nullptr) << history();
    // The clock moves in steps of 10 ms, so 20 ms allows for two steps.
    EXPECT_NEAR(static_cast<double>(next->ms - error->ms), r.seconds * 1000.0, 20) << history();
    if (r.then == UPGRADE_RESTART_NETWORKING) {
      EXPECT_EQ(error->text, "Invalid HTTP response");
      // The counter is not reset between rows. One is right because a single row ends in a
      // restart; another such row would need a reset, as in RefusedBuilds.
      EXPECT_EQ(networking_restarts, 1);
    }
    // run() creates the controller again for the next row, so this one has to be gone first.
    controller_upgrade_destroy();
    service.reset();
  }
}

TEST_F(UpgradeController, CurrentBuildFinishes) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  prepare();
  serve("\"replies\": [" + json_text(reply(running_version, running_revision)) + "]");
  options({});
  run(2000, [] { return controller_upgrade_finished(); });
  ASSERT_TRUE(controller_upgrade_finished()) << history();
  const model_phone_t *phone = model_get_phone();
  char address[64];
  qz_sock_addr_string(&phone->service_address, address, sizeof address);
  // prepare() sets neither the service address nor evsip_version; both are expected from the
  // configuration reply.
  EXPECT_STREQ(address, "192.0.2.5:5152");
  EXPECT_EQ(phone->evsip_version[0], 0u);
  EXPECT_EQ(phone->evsip_version[1], 15u);
  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("\"kind\": \"configuration\""), std::string::npos) << seen[0];
  // With the same version and revision on both sides the controller finishes without entering the
  // download, which fits the single request in the record.
  EXPECT_EQ(find(UPGRADE_START_FIRMWARE_UPGRADE), nullptr);
}

TEST_F(UpgradeController, NewServerTakesOver) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  prepare();
  // The two replies are handed out in order: the first sends the phone to another server, the
  // second is the configuration it gets there. The extra argument names the address of that second
  // server.
  serve("\"replies\": [\"EVTFTP=127.0.0.2\", " + json_text(reply(running_version, running_revision)) + "]",
        {"--upgrade-address", "127.0.0.2"});
  options({});
  run(5000, [] { return controller_upgrade_finished(); });
  ASSERT_TRUE(controller_upgrade_finished()) << history();
  // The move is shown in the UPGRADE_ERROR state too, with the new server as the text, although
  // the check goes on and finishes.
  const visit *moved = find(UPGRADE_ERROR, 0, 347);
  ASSERT_NE(moved, nullptr) << history();
  EXPECT_EQ(moved->text, "127.0.0.2");
  auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].find("\"address\": \"127.0.0.1\""), std::string::npos);
  EXPECT_NE(seen[1].find("\"address\": \"127.0.0.2\""), std::string::npos);
}

TEST_F(UpgradeController, HttpIpNamesTheServer) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  prepare();
  // The service is given the address that the option names, which is not the one prepare() puts in
  // the model.
  serve("\"replies\": [" + json_text(reply(running_version, running_revision)) + "]",
        {"--address", "127.0.0.3"});
  options({"--http-ip", "127.0.0.3"});
  run(2000, [] { return controller_upgrade_finished(); });
  EXPECT_TRUE(controller_upgrade_finished()) << history();
}

TEST_F(UpgradeController, SkipUpgradeTakesTheRequiredBuildAsCurrent) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  prepare();
  serve("\"replies\": [" + json_text(reply(newer_version, newer_revision)) + "]");
  // Set after prepare(), which clears the three switches.
  opt_skip_upgrade = true;
  options({});
  run(2000, [] { return controller_upgrade_finished(); });
  ASSERT_TRUE(controller_upgrade_finished()) << history();
  // Nothing was installed, yet the model now holds the required pair. The single request below
  // shows that no build was fetched.
  EXPECT_EQ(model_get_phone()->fw_version, newer_version);
  EXPECT_EQ(model_get_phone()->fw_revision, newer_revision);
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_TRUE(controller_upgrade_disabled());
}

TEST_F(UpgradeController, NewerBuildIsStoredAndTheCoreRestarts) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  prepare();
  std::string build = image(newer_version, newer_revision, "'" + priv + "'", "build.bin");
  // The replies answer the configuration requests and the builds answer the downloads, each from
  // its own list.
  serve("\"replies\": [" + json_text(reply(newer_version, newer_revision)) + "], \"builds\": [{\"file\": " +
        json_text(build) + "}]");
  options({});
  run(10000, [] { return reboots > 0; });
  ASSERT_EQ(reboots, 1) << history();
  const visit *stored = find(UPGRADE_MESSAGE, 0, 377);
  ASSERT_NE(stored, nullptr) << history();
  // The message about the stored build stays for 3 s before the controller goes on to the reboot.
  EXPECT_NEAR(static_cast<double>(find(UPGRADE_REBOOT)->ms - stored->ms), 3000, 20);
  // The hint is the chunk number in little-endian order followed by its bitwise complement: 1
  // gives 01 00 00 00, then fe ff ff ff. The length is given because the zero bytes would
  // otherwise end the string after the first byte.
  EXPECT_EQ(read_file(data / "boot_hint.dat"), std::string("\x01\0\0\0\xfe\xff\xff\xff", 8));
  EXPECT_EQ(read_file(data / "FirmwareChunk1/bin/quorvane"), "#!/bin/sh\n");
  auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  // The closing quote belongs to the pattern: it makes the revision the end of the path, so a
  // longer number would not match.
  std::string name = "_" + hex(newer_version) + "_" + std::to_string(newer_revision) + "\"";
  EXPECT_NE(seen[1].find("\"path\": \"/FIRMWARE_"), std::string::npos) << seen[1];
  EXPECT_NE(seen[1].find(name), std::string::npos) << seen[1];
  EXPECT_EQ(controller_upgrade_get_ecapi_status(), 5);
  EXPECT_EQ(controller_upgrade_get_ecapi_upgrade(), 1);
}

TEST_F(UpgradeController, FwFileFetchesTheBuildFromFwIp) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  prepare();
  std::string build = image(newer_version, newer_revision, "'" + priv + "'", "build.bin");
  serve("\"replies\": [" + json_text(reply(newer_version, newer_revision)) + "], \"build_path\": \"/builds/b.bin\", " +
            "\"builds\": [{\"file\": " + json_text(build) + "}]",
        {"--upgrade-address", "127.0.0.4"});
  // The file is named without a leading slash, and the request below must still ask for a path
  // that starts with one.
  options({"--fw-file", "builds/b.bin", "--fw-ip", "127.0.0.4", "--fw-port", "69"});
  run(10000, [] { return reboots > 0; });
  // Parsed again so that this test's file name does not stay set afterwards. It comes before the
  // assertion, which could leave the test early.
  options({"--fw-file", ""});
  ASSERT_EQ(reboots, 1) << history();
  auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[1].find("\"address\": \"127.0.0.4\", \"path\": \"/builds/b.bin\", \"kind\": \"build\""),
            std::string::npos)
      << seen[1];
}

// Builds that are refused: the status line, then networking restarts after
// 5 s; nothing is stored.
TEST_F(UpgradeController, RefusedBuilds) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  prepare();
  // Each build is a JSON value for the service's list: a file, a status, a number of zeros or a
  // plain body. The size in the "too large" row is 100 * 1024 * 1024 + 1, one byte more than 100
  // MiB.
  struct row {
    const char *name;
    std::string build;
    uint32_t entry;
    std::string text;
  } rows[] = {
      {"unsigned", "{\"file\": " + json_text(image(newer_version, newer_revision, "None", "unsigned.bin")) + "}", 374,
       ""},
      {"another build", "{\"file\": " + json_text(image(newer_version, newer_revision + 1, "'" + priv + "'", "o.bin")) +
                           "}",
       374, ""},
      {"not found", "{\"status\": 404}", 375, "Invalid HTTP response"},
      {"too large", "{\"zeros\": 104857601}", 374, "HTTP reply larger than expected"},
      {"not a build", "\"something else entirely\"", 374, ""},
  };
  // A byte flipped after signing: the CRC no longer holds.
  std::string good = image(newer_version, newer_revision, "'" + priv + "'", "good.bin");
  std::string flipped = read_file(good);
  flipped[flipped.size() - 5] ^= 1;
  // Closed at the end of the statement, so the whole file is on disk before the service is asked
  // for it.
  std::ofstream(work->path + "/flipped.bin", std::ios::binary) << flipped;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    visits.clear();
    // Every row ends in a restart of networking, so the counter has to start at zero for the stop
    // condition to work.
    networking_restarts = 0;
    fs::remove_all(work->path + "/service");
    serve("\"replies\": [" + json_text(reply(newer_version, newer_revision)) + "], \"builds\": [" + r.build + "]");
    options({});
    // The 5 s for which the error is shown, with 3 s to spare.
    run(8000, [] { return networking_restarts > 0; });
    const visit *error = find(UPGRADE_ERROR, 0, r.entry);
    ASSERT_NE(error, nullptr) << history();
    EXPECT_EQ(error->text, r.text);
    const visit *restart = find(UPGRADE_RESTART_NETWORKING, error->ms);
    ASSERT_NE(restart, nullptr) << history();
    EXPECT_NEAR(static_cast<double>(restart->ms - error->ms), 5000, 20);
    // The data folder is not emptied between rows, so this would also catch a build left by an
    // earlier one.
    EXPECT_FALSE(fs::exists(data / "FirmwareChunk1"));
    EXPECT_FALSE(fs::exists(data / "boot_hint.dat"));
    controller_upgrade_destroy();
    service.reset();
  }
  // The flipped image goes through the same steps as a row, but is checked only for its status
  // line and for leaving no chunk behind.
  visits.clear();
  networking_restarts = 0;
  fs::remove_all(work->path + "/service");
  serve("\"replies\": [" + json_text(reply(newer_version, newer_revision)) + "], \"builds\": [{\"file\": " +
        json_text(work->path + "/flipped.bin") + "}]");
  options({});
  run(8000, [] { return networking_restarts > 0; });
  EXPECT_NE(find(UPGRADE_ERROR, 0, 374), nullptr) << history();
  EXPECT_FALSE(fs::exists(data / "FirmwareChunk1"));
}

// A build signed as asked whose archive is no runnable build is refused
// once, remembered, and not fetched again while the service asks for it; a
// different build is fetched as usual.
TEST_F(UpgradeController, ABuildWithoutItsProgramsIsRememberedAndNotFetchedAgain) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  prepare();
  // Signed with the right key and carrying the version and revision asked for, but with only one
  // of the three programs, so it is the content alone that gets it refused.
  std::string empty = image(newer_version, newer_revision, "'" + priv + "'", "empty.bin",
                            "[('lib/data.txt', b'data', 0o100644), ('bin/quorvane', b'#!/bin/sh\\n', 0o100755)]");
  std::string other = image(newer_version, newer_revision + 1, "'" + priv + "'", "other.bin");
  serve("\"replies\": [" + json_text(reply(newer_version, newer_revision)) + "], \"builds\": [{\"file\": " +
        json_text(empty) + "}]");
  options({});
  // Counts only the downloads in the record; each start also asks for the configuration.
  auto builds = [&] {
    size_t n = 0;
    for (const auto &r : requests()) n += r.find("\"kind\": \"build\"") != std::string::npos;
    return n;
  };
  // The service, its record and the data folder stay as they are between the two starts. Only the
  // controller is made anew, so the second start can know of the refusal only through what the
  // first one left behind.
  for (int start = 1; start <= 2; start++) {
    SCOPED_TRACE(start);
    visits.clear();
    // Unlike the builds in RefusedBuilds, this one lets the controller finish with the running
    // build and does not restart networking.
    run(10000, [] { return controller_upgrade_get_state() == UPGRADE_FINISHED; });
    EXPECT_EQ(controller_upgrade_get_state(), UPGRADE_FINISHED) << history();
    EXPECT_EQ(reboots, 0);
    EXPECT_EQ(networking_restarts, 0);
    EXPECT_EQ(builds(), 1u) << "fetched once, at the first start only";
    EXPECT_FALSE(fs::exists(data / "FirmwareChunk1"));
    EXPECT_FALSE(fs::exists(data / "boot_hint.dat"));
    EXPECT_EQ(read_file(data / "refused_build.dat").size(), 8u);
    controller_upgrade_destroy();
  }
  service.reset();
  fs::remove_all(work->path + "/service");
  // A revision higher by one, with the same version, is enough to count as a different build.
  serve("\"replies\": [" + json_text(reply(newer_version, newer_revision + 1)) + "], \"builds\": [{\"file\": " +
        json_text(other) + "}]");
  visits.clear();
  run(10000, [] { return reboots > 0; });
  EXPECT_EQ(reboots, 1) << history();
  EXPECT_EQ(read_file(data / "FirmwareChunk1/bin/quorvane-c"), "c");
}

TEST_F(UpgradeController, BusyBuildServerIsAskedAgain) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  prepare();
  // The first download is told to wait 30 s. The second gets a 404, which leads to a restart of
  // networking and so ends the run.
  serve("\"replies\": [" + json_text(reply(newer_version, newer_revision)) +
        "], \"builds\": [\"QUORVANE_RETRY=30\", {\"status\": 404}]");
  options({});
  // Room for the 30 s wait and the 5 s of the second error.
  run(40000, [] { return networking_restarts > 0; });
  const visit *busy = find(UPGRADE_ERROR, 0, 373);
  ASSERT_NE(busy, nullptr) << history();
  const visit *again = find(UPGRADE_START_FIRMWARE_UPGRADE, busy->ms);
  ASSERT_NE(again, nullptr) << history();
  EXPECT_NEAR(static_cast<double>(again->ms - busy->ms), 30000, 20);
  auto seen = requests();
  // One request for the configuration and two for the build: after the wait the controller goes
  // straight back to the download.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[2].find("\"kind\": \"build\""), std::string::npos);
}

}  // namespace
