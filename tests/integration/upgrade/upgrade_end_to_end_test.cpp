// A build upgrade through the real installed programs in a private network
// namespace: the launcher, the supervisor, the core and a stand-in user
// interface. The core signs in at the stand-in configuration server, its
// connection steps bring up the tunnel through the stand-in tunnel server
// and its TUN bridge, and the stand-in service's upgrade server behind it
// (169.254.10.1, port 69) requires and serves a newer build. Then repeated
// crashes of the new build bring the installed one back.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/config_server.h"
#include "tests/support/private_netns.h"
#include "tests/support/process_fixture.h"
#include "tests/support/stored_sign_in.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_process.h"
#include "tests/support/tunnel_bridge_fixture.h"
#include "tests/support/ui_session.h"
#include "tests/support/upgrade_service.h"
#include "tests/support/web_engine_environment.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t running_version = upgrade_version_word(2, 20, 45);
constexpr uint32_t running_revision = 136821;
constexpr uint32_t newer_version = upgrade_version_word(2, 21, 0);
constexpr uint32_t newer_revision = 140000;

std::string reply(uint32_t version, uint32_t revision) {
  return upgrade_json_text(upgrade_reply(version, revision, BEHIND_TUNNEL));
}

class UpgradeEndToEnd : public TunnelBridgeFixture<ProcessFixture> {
 protected:
  void TearDown() override {
    service.reset();
    config.reset();
    TunnelBridgeFixture::TearDown();
  }

  // Our programs that run now (pid, program), the stand-in interface aside.
  std::vector<std::pair<pid_t, std::string>> programs() const {
    std::vector<std::pair<pid_t, std::string>> found;
    for (auto &e : fs::directory_iterator("/proc")) {
      pid_t pid = atoi(e.path().filename().c_str());
      if (pid <= 0) continue;
      std::error_code ignored;
      fs::path exe = fs::read_symlink(e.path() / "exe", ignored);
      if (!ignored && exe.string().rfind(root.string(), 0) == 0) found.emplace_back(pid, exe.string());
    }
    return found;
  }

  size_t configuration_requests() const {
    return count(read_file(root / "tmp/service/upgrade.jsonl"), "\"kind\": \"configuration\"");
  }

  // The core running exe once the service has seen more than `seen`
  // configuration requests in all.
  pid_t wait_core(const fs::path &exe, size_t seen) {
    pid_t found = -1;
    if (wait_until(
            [&] {
              if (configuration_requests() > seen)
                for (auto &[pid, path] : programs())
                  if (path == exe.string()) {
                    found = pid;
                    break;
                  }
              return found != -1;
            },
            std::chrono::seconds(90), std::chrono::milliseconds(10)))
      return found;
    ADD_FAILURE() << "no core from " << exe << " after " << seen << " requests\n"
                  << read_file(root / "out.txt") << core_log();
    return -1;
  }

  // Until none of our programs runs, reaping them.
  void wait_gone() {
    if (wait_until(
            [&] {
              int status;
              while (waitpid(-1, &status, WNOHANG) > 0) {
              }
              return programs().empty();
            },
            std::chrono::seconds(60), std::chrono::milliseconds(10)))
      return;
    ADD_FAILURE() << "programs still run\n" << read_file(root / "out.txt");
  }

  std::string core_log() const { return read_file(data / "Logs/phone_log.txt"); }

  static size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }

  // The launcher with loopback service addresses, except those that would
  // keep the core from signing in: no fixed signalling address (it skips
  // provisioning and the upgrade check), no fixed upgrade server (the
  // configuration server names it) and no loopback source address (the
  // tunnel cannot carry it).
  void start_launcher() {
    std::vector<std::string> args = options_without(
        service_options(), {"--pbx-ip", "--http-ip", "--default-config-server", "--bind-ip", "--stbc-ip"});
    args.insert(args.end(), {"--default-config-server", "127.0.0.1", "--service-ca-file", pki.ca});
    loopback_services = false;
    start("quorvane-launch", args);
  }

  // The bridge, the installed programs with their key, the configuration
  // server and the upgrade server answering with the scenario's body (its
  // "builds" and "after_build"); the build image packs `stage`, which holds
  // the installed programs unless the caller changes it first.
  void prepare(const std::function<void(const fs::path &stage)> &change_stage, const std::string &answers) {
    ASSERT_TRUE(private_netns::remount_sysfs());
    // The tunnel server the configuration server names, which every core's
    // tunnel step reaches; the upgrade server listens behind it.
    ASSERT_EQ(start_tunnel_bridge("qzu0", BEHIND_TUNNEL, 4443, 64), 4443) << why;
    ASSERT_TRUE(pki.ok);
    // No name resolves here.
    ASSERT_TRUE(private_hosts((root / "tmp").string(), ""));

    // The installed programs, with the key their builds must be signed with.
    for (const char *program : {"quorvane-launch", "quorvane", "quorvane-c"}) install(program);
    script(bin / "quorvane-u", "trap 'kill $!; wait; exit 0' TERM\nsleep 60 &\nwait");
    std::string key = (root / "tmp/key.pem").string();
    ASSERT_TRUE(test_run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key}));
    ASSERT_TRUE(test_run({"openssl", "pkey", "-in", key, "-pubout", "-out", (bin / "upgrade_key.pem").string()}));

    // The newer build: these same programs (or what the test made of them),
    // packed and signed by the tool.
    image = (root / "tmp/build.bin").string();
    fs::path stage = root / "tmp/stage";
    fs::create_directories(stage);
    fs::copy(bin, stage / "bin", fs::copy_options::recursive);
    change_stage(stage);
    std::vector<std::string> source = {"--dir", stage.string()};
    if (change_archive) {
      const std::string archive = (root / "tmp/build.zip").string();
      ASSERT_TRUE(test_run({"python3", "-c",
                            "import sys; sys.path.insert(0, '" QZ_SOURCE_DIR "/tools/upgrade'); import pack_build; "
                            "open(sys.argv[2], 'wb').write(pack_build.zip_folder(sys.argv[1]))",
                            stage.string(), archive}));
      change_archive(archive);
      source = {"--zip", archive};
    }
    std::vector<std::string> packing = {"python3", QZ_SOURCE_DIR "/tools/upgrade/pack_build.py", "--out", image};
    packing.insert(packing.end(), source.begin(), source.end());
    packing.insert(packing.end(), {"--version", std::to_string(newer_version), "--revision",
                                   std::to_string(newer_revision), "--key", key});
    ASSERT_TRUE(test_run(packing));

    // Sign-in: stored credentials, and a configuration server that names
    // this address as the upgrade server.
    config = std::make_unique<config_server>(QZ_SOURCE_DIR, pki.ca, pki.dir + "/ca.key", std::vector<std::string>{});
    ASSERT_EQ(config->port, 443) << config->process->output;
    config->scenario(R"({"settings": [{"status": 200, "body": {"addrs": [{"ipv4": "169.254.10.1"}],
        "tunnel_settings": [{"protocol": "tcp", "port": 4443}], "tunnel_keepalive": 6}}]})");
    fs::create_directories(data);
    ASSERT_TRUE(write_stored_sign_in((data / "settings.dat").string()));

    std::string scenario = (root / "tmp/scenario.json").string();
    std::string held = hold_build_until.empty() ? "" : ", \"hold_half_until\": \"" + hold_build_until.string() + "\"";
    std::ofstream(scenario) << "{\"replies\": [" << reply(newer_version, newer_revision) << "], \"builds\": [{\"file\": \""
                            << image << "\"" << held << "}]" << answers << "}";
    std::string ready = (root / "tmp/ready.json").string();
    service = std::make_unique<test_process>(std::vector<std::string>{
        "python3", QZ_SOURCE_DIR "/tools/service/service.py", "--address", BEHIND_TUNNEL, "--tls-port", "-1",
        "--upgrade-port", "69", "--folder",
        (root / "tmp/service").string(), "--ready-file", ready, "--upgrade-scenario", scenario});
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !fs::exists(ready) && std::chrono::steady_clock::now() < until;)
      service->pump(100);
    ASSERT_TRUE(fs::exists(ready)) << service->output;
  }

  // Crashes the downloaded build's core five times in a row; the start that
  // packs the fifth report hands over to the installed build, whose core
  // this returns (0 when a step failed).
  pid_t crash_five_times(pid_t core, const fs::path &chunk_core) {
    for (int crash = 1; crash <= 5 && core > 0; crash++) {
      SCOPED_TRACE(crash);
      EXPECT_EQ(kill(core, SIGSEGV), 0);
      wait_gone();
      size_t seen = configuration_requests();
      start_launcher();
      core = wait_core(crash < 5 ? chunk_core : bin / "quorvane-c", seen);
    }
    return core;
  }

  size_t build_requests() const { return count(read_file(root / "tmp/service/upgrade.jsonl"), "\"kind\": \"build\""); }
  void expect_fetched_once_and_never_booted(const std::string &refusal);

  std::unique_ptr<test_process> service;
  std::unique_ptr<config_server> config;
  std::string image;
  // When set, the service sends the build's first half, then the rest once
  // this file exists.
  fs::path hold_build_until;
  // When set, changes the packed stage's archive before it is signed.
  std::function<void(const std::string &archive)> change_archive;
  test_pki pki;
};

TEST_F(UpgradeEndToEnd, NewBuildRunsAndRepeatedCrashesBringBackTheInstalledOne) {
  QZ_IN_TUNNEL_NETNS_OR_RETURN();
  // The service requires the newer build until it has sent it; then it calls
  // the running one (the new build is these programs) current.
  prepare([](const fs::path &) {}, ", \"after_build\": [" + reply(running_version, running_revision) + "]");
  if (HasFatalFailure()) return;

  // The installed core takes the build and ends; every request after that
  // is the new build's.
  start_launcher();
  auto installed_core_runs = [&] {
    for (auto &[pid, path] : programs())
      if (path == (bin / "quorvane-c").string()) return true;
    return false;
  };
  ASSERT_TRUE(wait_until(
      [&] { return count(read_file(root / "tmp/service/upgrade.jsonl"), "\"kind\": \"build\"") == 1; },
      std::chrono::seconds(90)))
      << read_file(root / "out.txt") << core_log();
  ASSERT_TRUE(wait_until([&] { return !installed_core_runs(); }, std::chrono::seconds(60)));
  fs::path chunk_core = data / "FirmwareChunk1/bin/quorvane-c";
  pid_t core = wait_core(chunk_core, configuration_requests());
  ASSERT_GT(core, 0);
  EXPECT_EQ(read_file(data / "boot_hint.dat"), std::string("\x01\0\0\0\xfe\xff\xff\xff", 8));
  std::string log = core_log();
  // The installed core got there through its sign-in and connection steps.
  EXPECT_NE(log.find("CONNECTION: TUNNEL -> UPGRADE"), std::string::npos) << log;
  EXPECT_NE(log.find("STBC address is 169.254.10.1 (from config server)"), std::string::npos) << log;
  EXPECT_NE(log.find("TUNNEL: WAITING_TO_CONNECT -> CONNECTED"), std::string::npos) << log;
  EXPECT_NE(log.find("Chunk number:      1"), std::string::npos) << log;
  std::string requests = read_file(root / "tmp/service/upgrade.jsonl");
  EXPECT_EQ(count(requests, "\"kind\": \"build\""), 1u) << requests;

  // Five crashes of the new build in a row: the start that packs the fifth
  // report hands over to the installed build. Each core is crashed only
  // once it has asked the service, so past its start-up.
  core = crash_five_times(core, chunk_core);
  ASSERT_GT(core, 0);
  EXPECT_FALSE(fs::exists(data / "boot_hint.dat"));
  requests = read_file(root / "tmp/service/upgrade.jsonl");
  EXPECT_EQ(count(requests, "\"kind\": \"build\""), 1u) << requests;
  // Each of the seven cores ran its tunnel through the bridge, and every
  // configuration request and the build came through it; every sign-in
  // reached the configuration server directly, never through it.
  EXPECT_GE(count(tunnel_output(), "\"event\": \"data\""), 7u) << tunnel_output().substr(0, 3000);
  for (const std::string &request : read_lines(root / "tmp/service/upgrade.jsonl"))
    EXPECT_NE(request.find("\"peer\": \"169.254.192.192\""), std::string::npos) << request;
  for (const std::string &request : config->requests())
    EXPECT_NE(request.find("\"peer\": \"127.0.0.1\""), std::string::npos) << request;
  EXPECT_EQ(inner_packets_to("127.0.0.1"), 0u);
  for (auto &[pid, path] : programs())
    if (path == (bin / "quorvane-launch").string()) kill(pid, SIGTERM);
  wait_gone();
}

// The installed build's real user interface while its core takes the
// build: the start-up window gives way to the firmware window, which
// follows the download the service holds at its half, then the unpacking;
// the core's restart ends the supervisor with 42, and the launcher starts
// the new build, here small stand-in programs that say they ran.
TEST_F(UpgradeEndToEnd, TheRealInterfaceFollowsTheDownloadInItsFirmwareWindow) {
  QZ_IN_TUNNEL_NETNS_OR_RETURN();
  UiSession session;
  ASSERT_TRUE(session.ready()) << "no Xvfb, openbox or dbus-daemon";
  web_engine_test_environment();
  const fs::path ran = root / "tmp/new_build_ran.txt", release = root / "tmp/release_half";
  // A build of a few hundred bytes: its first half reaches the core in
  // one read, so the core's progress goes 0, 50, 100 and nothing between.
  auto small_programs = [&](const fs::path &stage) {
    fs::remove_all(stage / "bin");
    fs::create_directories(stage / "bin");
    script(stage / "bin/quorvane", "echo \"$0\" >> '" + ran.string() + "'\ntrap 'kill $!; wait; exit 0' TERM\nsleep 60 &\nwait");
    for (const char *program : {"quorvane-c", "quorvane-u", "quorvane-launch"})
      script(stage / "bin" / program, "exit 0");
  };
  hold_build_until = release;
  prepare(small_programs, ", \"after_build\": [" + reply(running_version, running_revision) + "]");
  if (HasFatalFailure()) return;
  // The installed interface.
  install("quorvane-u");
  for (const std::string &e : session.environment())
    if (e.rfind("XDG_RUNTIME_DIR=", 0) != 0) extra_environment.push_back(e);
  start_launcher();
  auto ui_log = [&] { return read_file(data / "Logs/ui_log.txt"); };
  // With a stored sign-in the core may report the user signed in before it
  // learns that this build is too old: the main window then shows first
  // and the firmware window replaces it.
  ASSERT_TRUE(wait_until([&] { return ui_log().find(" => upgrade") != std::string::npos; }, std::chrono::seconds(90)))
      << ui_log() << read_file(root / "out.txt") << core_log();
  ASSERT_TRUE(wait_until([&] { return ui_log().find("Upgrade: progress at 50%") != std::string::npos; },
                         std::chrono::seconds(60)))
      << ui_log() << core_log();
  std::string shot = (UiSession::screens("UpgradeEndToEnd") / "firmware.png").string(), dummy;
  test_run({"ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "1280x800", "-i", getenv("DISPLAY"),
            "-frames:v", "1", shot},
           &dummy);
  write_file(release, "");
  ASSERT_TRUE(wait_until([&] { return ui_log().find("Upgrade: unpacking...") != std::string::npos; },
                         std::chrono::seconds(60)))
      << ui_log() << core_log();
  // The new build runs from the launcher that started the installed one.
  ASSERT_TRUE(wait_until([&] { return !read_file(ran).empty(); }, std::chrono::seconds(90)))
      << read_file(root / "out.txt") << core_log();
  EXPECT_NE(read_file(ran).find("FirmwareChunk1/bin/quorvane\n"), std::string::npos) << read_file(ran);
  std::string out = read_file(root / "out.txt");
  EXPECT_NE(out.find("exit status was 42"), std::string::npos) << out;
  EXPECT_NE(out.find("Booting from firmware file"), std::string::npos) << out;
  EXPECT_EQ(build_requests(), 1u);

  std::string log = ui_log();
  const size_t upgrade_shown = log.find(" => upgrade");
  EXPECT_LT(log.find("Window none => startup"), upgrade_shown) << log;
  EXPECT_EQ(log.find("=> main", upgrade_shown), std::string::npos) << log;
  // The bar starts at 0 and hears 50, 100, then busy; nothing else. The
  // core holds 100 for a few milliseconds only, so a loaded machine may
  // answer the interface's poll with the busy state already: 100 may be
  // missing, never out of order.
  std::vector<std::string> seen;
  for (const std::string &line : read_lines(data / "Logs/ui_log.txt"))
    for (const char *mark : {"Upgrade: progress at ", "Upgrade: unpacking..."})
      if (size_t at = line.find(mark); at != std::string::npos) seen.push_back(line.substr(at));
  const std::vector<std::string> whole{"Upgrade: progress at 50%", "Upgrade: progress at 100%",
                                       "Upgrade: unpacking..."};
  const std::vector<std::string> without100{"Upgrade: progress at 50%", "Upgrade: unpacking..."};
  EXPECT_TRUE(seen == whole || seen == without100) << log;
  for (auto &[pid, path] : programs())
    if (path == (bin / "quorvane-launch").string()) kill(pid, SIGTERM);
  wait_gone();
}

// A build left for crashing five times stays left while the service still
// asks for it: the installed core that takes over keeps running and does
// not fetch it again.
TEST_F(UpgradeEndToEnd, ABuildLeftForCrashingIsNotFetchedAgain) {
  QZ_IN_TUNNEL_NETNS_OR_RETURN();
  prepare([](const fs::path &) {}, "");
  if (HasFatalFailure()) return;
  start_launcher();
  ASSERT_TRUE(wait_until([&] { return build_requests() == 1; }, std::chrono::seconds(90)))
      << read_file(root / "out.txt") << core_log();
  fs::path chunk_core = data / "FirmwareChunk1/bin/quorvane-c";
  pid_t core = wait_core(chunk_core, configuration_requests());
  ASSERT_GT(core, 0);
  core = crash_five_times(core, chunk_core);
  ASSERT_GT(core, 0);
  // The new build's own cores are these programs, so they too fetch what
  // the service asks for; only the installed core's requests count here.
  size_t fetched = build_requests();
  auto kept = [&] { return core_log().find("was refused before: keeping this one") != std::string::npos; };
  ASSERT_TRUE(wait_until(kept, std::chrono::seconds(90))) << core_log();
  bool stays = false;
  for (auto &[pid, path] : programs()) stays |= pid == core;
  EXPECT_TRUE(stays) << "the installed core stays";
  EXPECT_EQ(build_requests(), fetched) << read_file(root / "tmp/service/upgrade.jsonl");
  EXPECT_FALSE(fs::exists(data / "boot_hint.dat"));
  EXPECT_EQ(read_file(data / "refused_build.dat").size(), 8u);
  for (auto &[pid, path] : programs())
    if (path == (bin / "quorvane-launch").string()) kill(pid, SIGTERM);
  wait_gone();
}

// A build signed as asked whose archive holds no programs is refused before
// it replaces anything: the installed core keeps running, remembers it, and
// neither it nor the next start fetches it again while the service asks for
// it.
TEST_F(UpgradeEndToEnd, ABuildWithoutProgramsIsFetchedOnceAndNeverBooted) {
  QZ_IN_TUNNEL_NETNS_OR_RETURN();
  auto no_programs = [](const fs::path &stage) {
    fs::remove_all(stage / "bin");
    fs::create_directories(stage / "lib");
    std::ofstream(stage / "lib/readme") << "no programs";
  };
  prepare(no_programs, "");
  if (HasFatalFailure()) return;
  expect_fetched_once_and_never_booted("Refusing the build: it has no runnable bin/quorvane");
}

// The same for a build whose archive unpacks to more than it states: 64 MiB
// of zeros whose headers say 1000 bytes, beside the installed programs.
TEST_F(UpgradeEndToEnd, ABuildThatUnpacksToMoreThanItStatesIsFetchedOnceAndNeverBooted) {
  QZ_IN_TUNNEL_NETNS_OR_RETURN();
  auto zeros = [](const fs::path &stage) {
    fs::create_directories(stage / "lib");
    std::ofstream(stage / "lib/zeros") << std::string(size_t(64) << 20, '\0');
  };
  change_archive = [](const std::string &archive) {
    ASSERT_TRUE(test_run({"python3", QZ_SOURCE_DIR "/tests/support/understate_zip.py", archive, "lib/zeros", "1000"}));
  };
  prepare(zeros, "");
  if (HasFatalFailure()) return;
  expect_fetched_once_and_never_booted("'lib/zeros' does not unpack (damaged data)");
}

// Two starts: the installed core takes and refuses the build at the first,
// saying why, remembers it, and does not fetch it again.
void UpgradeEndToEnd::expect_fetched_once_and_never_booted(const std::string &refusal) {
  fs::path installed = bin / "quorvane-c";
  for (int start = 1; start <= 2; start++) {
    SCOPED_TRACE(start);
    size_t seen = configuration_requests();
    start_launcher();
    pid_t core = wait_core(installed, seen);
    ASSERT_GT(core, 0);
    auto finished = [&] { return core_log().find("UPGRADE: CHECK_BOOT_HISTORY -> FINISHED") != std::string::npos; };
    ASSERT_TRUE(wait_until(finished, std::chrono::seconds(90)))
        << read_file(root / "out.txt") << core_log();
    EXPECT_EQ(core_log().find(refusal) != std::string::npos, start == 1) << refusal;
    // Still the same installed core: it did not end for a restart.
    bool stays = false;
    for (auto &[pid, path] : programs()) stays |= pid == core;
    EXPECT_TRUE(stays) << "the installed core stays";
    for (auto &[pid, path] : programs())
      if (path == (bin / "quorvane-launch").string()) kill(pid, SIGTERM);
    wait_gone();
    fs::remove(data / "Logs/phone_log.txt");
  }
  EXPECT_EQ(build_requests(), 1u) << read_file(root / "tmp/service/upgrade.jsonl");
  EXPECT_FALSE(fs::exists(data / "FirmwareChunk1"));
  EXPECT_FALSE(fs::exists(data / "boot_hint.dat"));
  EXPECT_EQ(read_file(data / "refused_build.dat").size(), 8u);
}

// A signed build whose programs cannot run here. The installed core takes it
// and restarts into it; the start that finds it cannot run gives way to the
// installed build and remembers it, so that neither that core nor the next
// start tries it again while the service still asks for it.
struct UnrunnableBuild {
  const char *name;
  std::string program;  // each of the build's programs, whole
  const char *says;     // what the launcher saw
};

class UpgradeUnrunnable : public UpgradeEndToEnd, public ::testing::WithParamInterface<UnrunnableBuild> {};

TEST_P(UpgradeUnrunnable, TheInstalledBuildRunsAndTheBuildIsRefused) {
  QZ_IN_TUNNEL_NETNS_OR_RETURN();
  const UnrunnableBuild &build = GetParam();
  prepare(
      [&](const fs::path &stage) {
        for (const char *program : {"quorvane", "quorvane-c", "quorvane-u"}) {
          fs::remove(stage / "bin" / program);
          write_file(stage / "bin" / program, build.program);
          fs::permissions(stage / "bin" / program, fs::perms(0755));
        }
      },
      "");
  if (HasFatalFailure()) return;
  const fs::path installed = bin / "quorvane-c";
  const std::string gave_way = "Firmware chunk 1 did not start: falling back to the installed build";
  for (int start = 1; start <= 2; start++) {
    SCOPED_TRACE(start);
    fs::remove(root / "out.txt");
    size_t seen = configuration_requests();
    start_launcher();
    pid_t core = wait_core(installed, seen);
    ASSERT_GT(core, 0);
    if (start == 1) {
      // That core takes the build and restarts into it; the start that
      // finds it cannot run gives way to another installed core.
      ASSERT_TRUE(wait_until([&] { return read_file(root / "out.txt").find(gave_way) != std::string::npos; },
                             std::chrono::seconds(120)))
          << read_file(root / "out.txt") << core_log();
      pid_t taker = core;
      core = -1;
      ASSERT_TRUE(wait_until(
          [&] {
            for (auto &[pid, path] : programs())
              if (path == installed.string() && pid != taker) core = pid;
            return core > 0;
          },
          std::chrono::seconds(60)))
          << read_file(root / "out.txt");
    }
    auto finished = [&] { return core_log().find("UPGRADE: CHECK_BOOT_HISTORY -> FINISHED") != std::string::npos; };
    ASSERT_TRUE(wait_until(finished, std::chrono::seconds(90))) << read_file(root / "out.txt") << core_log();
    bool stays = false;
    for (auto &[pid, path] : programs()) stays |= pid == core;
    EXPECT_TRUE(stays) << "the installed core stays";
    std::string out = read_file(root / "out.txt");
    EXPECT_EQ(out.find(build.says) != std::string::npos, start == 1) << out;
    EXPECT_EQ(out.find("Booting from firmware file") != std::string::npos, start == 1) << out;
    for (auto &[pid, path] : programs())
      if (path == (bin / "quorvane-launch").string()) kill(pid, SIGTERM);
    wait_gone();
    fs::remove(data / "Logs/phone_log.txt");
  }
  EXPECT_EQ(build_requests(), 1u) << read_file(root / "tmp/service/upgrade.jsonl");
  EXPECT_FALSE(fs::exists(data / "boot_hint.dat"));
  EXPECT_EQ(read_file(data / "refused_build.dat").size(), 8u);
}

INSTANTIATE_TEST_SUITE_P(
    Builds, UpgradeUnrunnable,
    ::testing::Values(UnrunnableBuild{"RandomBytes", std::string("\x8f\x01\xd3\x7a\x00\x42\xee\x19\x5c\x00\x91", 11),
                                      "Failed to exec (8 Exec format error)"},
                      UnrunnableBuild{"MissingInterpreter", "#!/nonexistent/interpreter\nexit 0\n",
                                      "Failed to exec (2 No such file or directory)"},
                      UnrunnableBuild{"CommandNotFound", "#!/bin/sh\nexit 127\n", "exit status was 127"}),
    [](const ::testing::TestParamInfo<UnrunnableBuild> &info) { return std::string(info.param.name); });

}  // namespace
