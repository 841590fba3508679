// The launcher run as a whole process, beside a stand-in supervisor and with
// downloaded builds in its data folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/process_fixture.h"

namespace fs = std::filesystem;

namespace {

std::string hint_bytes(uint32_t n, uint32_t check) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 4; i++) {
    bytes[i] = static_cast<char>(n >> (8 * i));
    bytes[4 + i] = static_cast<char>(check >> (8 * i));
  }
  return bytes;
}

std::string chunk_header(const char *magic, unsigned type, size_t size = 512) {
  std::string header(size, '\0');
  header.replace(0, 8, std::string(magic).substr(0, 8));
  header[8] = 1;
  header[10] = static_cast<char>(type);
  return header.substr(0, size);
}

const char *const records_run = "printf '%s\\n' \"$0\" \"$@\" > \"$STANDIN/ran\"";

class Launcher : public ProcessFixture {
 protected:
  void SetUp() override {
    ProcessFixture::SetUp();
    install("quorvane-launch");
  }
  fs::path chunk() const { return data / "FirmwareChunk2"; }
  // A downloaded build: its header and its supervisor, which says it ran
  // and leaves the mark of a core that reached its main loop.
  void make_chunk(const fs::path &folder, const std::string &header) {
    write_file(folder / "header.dat", header);
    script(folder / "bin/quorvane", started_core_run());
  }
  std::string started_core_run() const {
    return std::string(records_run) + "\n: > '" + (data / "core_started.dat").string() + "'";
  }
  std::string out() const { return read_file(root / "out.txt"); }
};

TEST_F(Launcher, RunsTheHintedBuildOnlyWhenItIsSound) {
  enum Chunk { none, good, bad_magic, wrong_type, short_header, not_executable, leads_outside, folder_link };
  struct Case {
    const char *what;
    std::optional<std::string> hint;
    Chunk chunk;
    bool runs_chunk;
    const char *says;
  } cases[] = {
      {"no hint", std::nullopt, good, false, "Launching application"},
      {"valid hint", hint_bytes(2, ~2u), good, true, "Booting from firmware file\n"},
      {"corrupt hint", hint_bytes(2, 0), good, false, "Corrupt boot hint file\n"},
      {"short hint", hint_bytes(2, ~2u).substr(0, 4), good, false, "Failed to read boot hint file (1 "},
      {"negative chunk number", hint_bytes(0x80000002u, ~0x80000002u), good, false, "Launching application"},
      {"missing chunk folder", hint_bytes(2, ~2u), none, false, "Firmware file path doesn't exist\n"},
      {"foreign header", hint_bytes(2, ~2u), bad_magic, false, "Firmware chunk 2 has no valid header\n"},
      {"other chunk type", hint_bytes(2, ~2u), wrong_type, false, "Firmware chunk 2 has no valid header\n"},
      {"truncated header", hint_bytes(2, ~2u), short_header, false, "Firmware chunk 2 has no valid header\n"},
      {"supervisor not executable", hint_bytes(2, ~2u), not_executable, false,
       "Firmware file is not an executable file\n"},
      {"supervisor outside the chunk", hint_bytes(2, ~2u), leads_outside, false,
       "Firmware file lies outside its chunk folder\n"},
      {"chunk folder elsewhere", hint_bytes(2, ~2u), folder_link, false,
       "Firmware chunk folder is not a folder\n"},
  };
  script(bin / "quorvane", records_run);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (const char *f : {"out.txt", "ran", "elsewhere"}) fs::remove_all(root / f);
    fs::remove_all(chunk());
    fs::remove(data / "boot_hint.dat");
    fs::create_directories(data);
    if (c.hint) write_file(data / "boot_hint.dat", *c.hint);
    std::string header = chunk_header("QUORVANE", 7);
    switch (c.chunk) {
      case none: break;
      case good: make_chunk(chunk(), header); break;
      case bad_magic: make_chunk(chunk(), chunk_header("QUORVANA", 7)); break;
      case wrong_type: make_chunk(chunk(), chunk_header("QUORVANE", 4)); break;
      case short_header: make_chunk(chunk(), header.substr(0, 12)); break;
      case not_executable:
        make_chunk(chunk(), header);
        fs::permissions(chunk() / "bin/quorvane", fs::perms(0644));
        break;
      case leads_outside:
        make_chunk(chunk(), header);
        script(root / "elsewhere/quorvane", records_run);
        fs::remove(chunk() / "bin/quorvane");
        fs::create_symlink(root / "elsewhere/quorvane", chunk() / "bin/quorvane");
        break;
      case folder_link:
        make_chunk(root / "elsewhere", header);
        fs::create_directory_symlink(root / "elsewhere", chunk());
        break;
    }
    EXPECT_EQ(wait_exit(start("quorvane-launch", {"a", "b c"})), 0);
    fs::path expected = c.runs_chunk ? chunk() / "bin/quorvane" : bin / "quorvane";
    EXPECT_EQ(read_lines(root / "ran"), (std::vector<std::string>{expected.string(), "a", "b c"}));
    std::string said = out();
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_NE(said.find("Launching application: " + expected.string() + "\n"), std::string::npos) << said;
    // A missing hint is the usual case: a note in the supervisor's log, never a line on the terminal.
    EXPECT_EQ(said.find("Failed to open boot hint file"), std::string::npos) << said;
    EXPECT_EQ(read_file(data / "Logs/bm_log.txt").find("Failed to open boot hint file for reading (2 No such file "
                                                       "or directory)") != std::string::npos,
              !c.hint)
        << read_file(data / "Logs/bm_log.txt");
    fs::remove_all(data / "Logs");
    if (!c.runs_chunk) {
      EXPECT_NE(said.find("Falling back to Quorvane bundled with the launcher\n"), std::string::npos) << said;
    }
    EXPECT_NE(said.find("exit status was 0\n"), std::string::npos) << said;
  }
}

// A build of ours that the launcher cannot start is remembered (its version
// and revision from the header) so that the core does not fetch it again; a
// header that is not ours names no build and leaves no record.
TEST_F(Launcher, ABuildItCannotStartIsRememberedAsRefused) {
  std::string header = chunk_header("QUORVANE", 7);
  const std::string words("\x78\x56\x34\x12\x92\x10\x00\x00", 8);  // 0x12345678, revision 4242
  header.replace(24, 8, words);
  struct Case {
    const char *what;
    std::string header;
    bool program, executable;
    bool remembered;
  } cases[] = {
      {"no supervisor", header, false, false, true},
      {"supervisor not executable", header, true, false, true},
      {"foreign header", chunk_header("QUORVANA", 7), false, false, false},
      {"sound build", header, true, true, false},
  };
  script(bin / "quorvane", records_run);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(chunk());
    fs::remove(data / "refused_build.dat");
    write_file(data / "boot_hint.dat", hint_bytes(2, ~2u));
    write_file(chunk() / "header.dat", c.header);
    if (c.program) script(chunk() / "bin/quorvane", started_core_run());
    if (c.program && !c.executable) fs::permissions(chunk() / "bin/quorvane", fs::perms(0644));
    EXPECT_EQ(wait_exit(start("quorvane-launch")), 0);
    EXPECT_EQ(read_file(data / "refused_build.dat"), c.remembered ? words : "");
  }
}

// A downloaded build that cannot run must not lock the user out: the start
// that finds it so runs the installed build instead and remembers it as
// refused, and the next start boots the installed build straight away.
TEST_F(Launcher, ABuildThatNeverStartsGivesWayToTheInstalledOne) {
  std::string header = chunk_header("QUORVANE", 7);
  const std::string words("\x78\x56\x34\x12\x92\x10\x00\x00", 8);
  header.replace(24, 8, words);
  const std::string random_bytes("\x8f\x01\xd3\x7a\x00\x42\xee\x19\x5c\x00\x00\x91", 12);
  const fs::path marker = data / "core_started.dat";
  struct Case {
    const char *what;
    std::string program;  // the chunk's supervisor, whole
    bool gives_way;
    const char *says;
    bool other_instance = false;  // another supervisor holds the lock
  } cases[] = {
      {"random bytes", random_bytes, true, "Failed to exec (8 Exec format error)\n"},
      {"missing interpreter", "#!/nonexistent/interpreter\nexit 0\n", true,
       "Failed to exec (2 No such file or directory)\n"},
      {"command not found", "#!/bin/sh\nexit 127\n", true, "exit status was 127\n"},
      {"ends before its core's loop", "#!/bin/sh\nexit 0\n", true, "exit status was 0\n"},
      {"core reached its loop", "#!/bin/sh\n: > '" + marker.string() + "'\nexit 3\n", false, "exit status was 3\n"},
      // It handed over to the running instance and ended: that says nothing
      // of the build.
      {"another instance runs", "#!/bin/sh\nexit 0\n", false, "exit status was 0\n", true},
  };
  script(bin / "quorvane", records_run);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(chunk());
    for (const fs::path &f : {data / "refused_build.dat", marker, root / "out.txt", root / "ran"}) fs::remove(f);
    write_file(data / "boot_hint.dat", hint_bytes(2, ~2u));
    write_file(chunk() / "header.dat", header);
    write_file(chunk() / "bin/quorvane", c.program);
    fs::permissions(chunk() / "bin/quorvane", fs::perms(0755));
    // A stale mark of an earlier start counts for nothing.
    write_file(marker, "");
    const fs::path lock_file = root / "run/quorvane/supervisor.lock";
    fs::create_directories(lock_file.parent_path());
    fs::permissions(lock_file.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
    int lock = open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    if (c.other_instance) {
      ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    }
    for (int start = 1; start <= 2; start++) {
      SCOPED_TRACE(start);
      fs::remove(root / "ran");
      EXPECT_EQ(wait_exit(this->start("quorvane-launch", {"a"})), 0);
      // A build that ran keeps its hint; only one that never ran gives way.
      const std::vector<std::string> installed_ran{(bin / "quorvane").string(), "a"};
      EXPECT_EQ(read_lines(root / "ran"), c.gives_way ? installed_ran : std::vector<std::string>());
      EXPECT_EQ(read_file(data / "refused_build.dat"), c.gives_way ? words : "");
      EXPECT_EQ(fs::exists(data / "boot_hint.dat"), !c.gives_way);
    }
    close(lock);
    std::string said = out();
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_EQ(said.find("Firmware chunk 2 did not start: falling back to the installed build\n") != std::string::npos,
              c.gives_way)
        << said;
    // The build that gave way was tried at the first start only.
    size_t boots = 0;
    for (size_t at = said.find("Booting from firmware file"); at != std::string::npos;
         at = said.find("Booting from firmware file", at + 1))
      boots++;
    EXPECT_EQ(boots, c.gives_way ? 1u : 2u) << said;
  }
}

// The real supervisor of a downloaded build, beside stand-in children whose
// core reaches its main loop: a build whose core or user interface then dies
// is counted at every start, and the fifth such start gives way to the
// installed build. A stop, a normal end and a core crash that its own crash
// report counts are no deaths of the supervisor's to count.
TEST_F(Launcher, ABuildThatDiesAfterItStartedGivesWayToTheInstalledOne) {
  std::string header = chunk_header("QUORVANE", 7);
  const std::string words("\x78\x56\x34\x12\x92\x10\x00\x00", 8);
  header.replace(24, 8, words);
  const std::string core_starts = "echo $$ > \"$STANDIN/core.pid\"\n: > '" + (data / "core_started.dat").string() + "'\n";
  const std::string waits_for_core = "until [ -s \"$STANDIN/core.pid\" ]; do sleep 0.02; done\n";
  struct Case {
    const char *what, *core, *ui;
    bool dies;
  } cases[] = {
      {"interface crashes after it started", "exec sleep 60", "sleep 0.05\nkill -SEGV $$", true},
      {"interface exits with 1", "exec sleep 60", "sleep 0.05\nexit 1", true},
      {"core killed outright", "sleep 0.05\nkill -KILL $$", "exec sleep 60", true},
      {"core exits with 1", "sleep 0.05\nexit 1", "exec sleep 60", true},
      {"user quits", "exec sleep 60", "sleep 0.05\nexit 0", false},
      {"interface ended by a stop signal", "exec sleep 60", "sleep 0.05\nkill -TERM $$", false},
      {"core crash with its own crash report", "sleep 0.05\n: > \"$XDG_DATA_HOME/Quorvane/Quorvane/$$-1-0.dmp\"\nkill -SEGV $$",
       "exec sleep 60", false},
  };
  constexpr int crash_threshold = 5;
  script(bin / "quorvane", records_run);
  const fs::path history = data / "boot_hist.dat", log = data / "Logs/bm_log.txt";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data);
    for (const char *f : {"out.txt", "ran"}) fs::remove(root / f);
    write_file(data / "boot_hint.dat", hint_bytes(2, ~2u));
    write_file(chunk() / "header.dat", header);
    fs::create_directories(chunk() / "bin");
    fs::copy_file(fs::path(QZ_BIN_DIR) / "quorvane", chunk() / "bin/quorvane");
    script(chunk() / "bin/quorvane-c", core_starts + c.core);
    script(chunk() / "bin/quorvane-u", waits_for_core + c.ui);
    for (int start = 1; start <= crash_threshold; start++) {
      SCOPED_TRACE(start);
      fs::remove(root / "core.pid");
      EXPECT_EQ(wait_exit(this->start("quorvane-launch", {"a"})), 0);
      bool gave_way = c.dies && start == crash_threshold;
      EXPECT_EQ(fs::exists(data / "boot_hint.dat"), !gave_way);
      EXPECT_EQ(read_file(data / "refused_build.dat"), gave_way ? words : "");
      const std::vector<std::string> installed_ran{(bin / "quorvane").string(), "a"};
      EXPECT_EQ(read_lines(root / "ran"), gave_way ? installed_ran : std::vector<std::string>());
      EXPECT_EQ(read_file(history).size(), c.dies && !gave_way ? 4u * start : 0u);
    }
    EXPECT_EQ(read_file(log).find("ended abnormally: crash 1 of 5 counted") != std::string::npos, c.dies)
        << read_file(log);
    EXPECT_EQ(out().find("Firmware chunk 2 kept ending abnormally: falling back to the installed build\n") !=
                  std::string::npos,
              c.dies)
        << out();
  }
}

// Reading a FIFO would wait for a writer that never comes.
TEST_F(Launcher, ReadsHintAndHeaderOnlyFromRegularFiles) {
  script(bin / "quorvane", records_run);
  for (bool hint_is_fifo : {true, false}) {
    SCOPED_TRACE(hint_is_fifo ? "boot hint" : "chunk header");
    fs::remove(root / "out.txt");
    fs::remove_all(data);
    fs::create_directories(chunk());
    make_chunk(chunk(), "");
    fs::remove(chunk() / "header.dat");
    fs::path fifo = hint_is_fifo ? data / "boot_hint.dat" : chunk() / "header.dat";
    if (!hint_is_fifo) write_file(data / "boot_hint.dat", hint_bytes(2, ~2u));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(wait_exit(start("quorvane-launch")), 0);
    EXPECT_EQ(read_lines(root / "ran"), (std::vector<std::string>{(bin / "quorvane").string()}));
    if (hint_is_fifo)
      EXPECT_NE(read_file(data / "Logs/bm_log.txt").find("Failed to open boot hint file for reading (22 Invalid "
                                                         "argument)"),
                std::string::npos)
          << read_file(data / "Logs/bm_log.txt");
    else
      EXPECT_NE(out().find("Firmware chunk 2 has no valid header\n"), std::string::npos) << out();
  }
}

TEST_F(Launcher, FailsWhenThereIsNoSupervisor) {
  EXPECT_EQ(wait_exit(start("quorvane-launch")), 1);
  EXPECT_NE(out().find("Could not find Quorvane (path does not exist)\n"), std::string::npos) << out();
}

TEST_F(Launcher, OtherExitCodesEndWithoutRelaunch) {
  for (const char *end : {"exit 7", "kill -KILL $$"}) {
    SCOPED_TRACE(end);
    script(bin / "quorvane", end);
    EXPECT_EQ(wait_exit(start("quorvane-launch")), 0);
    // Nothing was left behind to start anything later.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  EXPECT_EQ(out().find("reboot"), std::string::npos);
}

TEST_F(Launcher, ForwardsSigtermToTheSupervisor) {
  script(bin / "quorvane",
         "trap 'echo TERM > \"$STANDIN/term\"; exit 0' TERM\ntouch \"$STANDIN/ready\"\nsleep 60 & wait");
  pid_t pid = start("quorvane-launch");
  ASSERT_TRUE(wait_file(root / "ready"));
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_TRUE(fs::exists(root / "term"));
}

TEST_F(Launcher, RestartRequestStartsTheLauncherAgainAfterItEnded) {
  // The first run asks for a restart, the second ends normally.
  script(bin / "quorvane",
         "printf '%s|' \"$@\" >> \"$STANDIN/runs\"\necho >> \"$STANDIN/runs\"\n"
         "[ \"$(wc -l < \"$STANDIN/runs\")\" -ge 2 ] && exit 0\nexit 42");
  pid_t first = start("quorvane-launch", {"--x", "y z"});
  EXPECT_EQ(wait_exit(first), 0);
  EXPECT_NE(out().find("Got \"reboot\" exit code, launching Quorvane.app again\n"), std::string::npos)
      << out();
  // The relaunched launcher comes back to us once the first has gone.
  pid_t second = 0;
  EXPECT_EQ(wait_exit(-1, &second), 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(read_lines(root / "runs"), (std::vector<std::string>{"--x|y z|", "--x|y z|"}));
}

}  // namespace
