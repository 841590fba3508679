// Checking and unpacking a 100 MB build: ours (CRC-32, SHA-256 and Ed25519,
// then the unpack into a chunk) beside `sha256sum` plus `unzip -q` of the
// same archive. Peak RSS is measured in a child that reads the image into a
// buffer of the download's size, as the controller does.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/qzc/os/alloc.h"
#include "phone/common/upgrade/firmware_image.h"
#include "phone/common/upgrade/firmware_zip.h"

extern char **environ;

namespace {

constexpr uint32_t version = 7u << 29 | 2u << 23 | 21u << 16;
constexpr uint32_t revision = 140000;
constexpr size_t download_buffer = 104857601;

// Runs a program (in folder cwd when given) with its output discarded.
bool run(std::vector<std::string> args, const std::string &cwd = "") {
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct fixture {
  std::string dir, image, archive, pub;
  std::string bytes;
  fixture() {
    char tmpl[] = "/tmp/qz_upgrade_bench_XXXXXX";
    dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    // A 99 MB image: 24 incompressible files of 4.125 MB (programs and media
    // as they pack) and 4 text files of 4 MiB that deflate well.
    std::string src = dir + "/src";
    std::filesystem::create_directories(src + "/bin");
    uint64_t x = 88172645463325252ull;
    for (int f = 0; f < 28; f++) {
      bool text = f >= 24;
      std::string block(text ? 4 << 20 : 4125000, '\0');
      for (size_t i = 0; i + 8 <= block.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        uint64_t v = text ? 0x6c6c6f6720656e6full + (i & 0xff) : x;
        memcpy(&block[i], &v, 8);
      }
      // The first three are the programs a build must bring, runnable, or
      // the check refuses it.
      static const char *const programs[] = {"quorvane", "quorvane-c", "quorvane-u"};
      std::string path = src + "/bin/" + (f < 3 ? programs[f] : "file" + std::to_string(f));
      std::ofstream(path, std::ios::binary) << block;
      if (f < 3)
        std::filesystem::permissions(path, std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec,
                                     std::filesystem::perm_options::add);
    }
    archive = dir + "/build.zip";
    std::string key = dir + "/key.pem";
    pub = dir + "/key.pub";
    image = dir + "/build.bin";
    bool ok = run({"zip", "-qr", "-6", archive, "."}, src) &&
              run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key}) &&
              run({"openssl", "pkey", "-in", key, "-pubout", "-out", pub}) &&
              run({"python3", QZ_SOURCE_DIR "/tools/upgrade/pack_build.py", "--out", image, "--zip", archive,
                   "--version", std::to_string(version), "--revision", std::to_string(revision), "--key", key});
    ready = ok;
  }
  // The image in memory, loaded only when a benchmark wants it there (the
  // RSS child must not inherit it).
  const std::string &load() {
    if (bytes.empty() && ready) {
      std::ifstream f(image, std::ios::binary);
      std::stringstream s;
      s << f.rdbuf();
      bytes = s.str();
    }
    return bytes;
  }
  bool ready = false;
  ~fixture() {
    std::error_code ignored;
    if (dir != "/tmp") std::filesystem::remove_all(dir, ignored);
  }
};

fixture &the() {
  static fixture f;
  return f;
}

// Resident bytes of this process now.
long resident_bytes() {
  long pages = 0, resident = 0;
  FILE *statm = fopen("/proc/self/statm", "r");
  if (statm && fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  if (statm) fclose(statm);
  return resident * sysconf(_SC_PAGESIZE);
}

// Peak RSS above the download buffer, in MB, of a child that fills the buffer
// as a download does, then checks and unpacks. What the child brought from
// the benchmark program (its libraries, the fixture's making) is not the
// upgrade's and is taken off.
void BM_peak_rss_above_buffer(benchmark::State &state) {
  fixture &f = the();
  if (!f.ready) {
    state.SkipWithError("no image");
    return;
  }
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
      long before = resident_bytes();
      auto *buffer = static_cast<uint8_t *>(small_alloc(download_buffer));
      FILE *in = fopen(f.image.c_str(), "rb");
      size_t got = in ? fread(buffer, 1, download_buffer, in) : 0;
      if (in) fclose(in);
      firmware_image_expect expect = {7, version, revision, f.pub.c_str()};
      bool ok = firmware_image_check(buffer, got, &expect) && firmware_chunk_write(false, 2, buffer, got) == 0;
      rusage usage;
      getrusage(RUSAGE_SELF, &usage);
      // Only the part of the buffer that the image filled is resident.
      long above = usage.ru_maxrss * 1024L - before - static_cast<long>(got);
      (void)!write(fds[1], &above, sizeof above);
      _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    long above = 0;
    (void)!read(fds[0], &above, sizeof above);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    state.counters["rss_above_buffer_MB"] = static_cast<double>(above) / (1 << 20);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("refused");
    else if (above > 16L << 20)
      state.SkipWithError(("peak RSS " + std::to_string(above >> 20) + " MB above the download buffer, more than 16").c_str());
  }
}
BENCHMARK(BM_peak_rss_above_buffer)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_check_and_unpack_ours(benchmark::State &state) {
  fixture &f = the();
  if (f.load().empty()) {
    state.SkipWithError("no image");
    return;
  }
  firmware_image_expect expect = {7, version, revision, f.pub.c_str()};
  for (auto _ : state) {
    const auto *image = reinterpret_cast<const uint8_t *>(f.bytes.data());
    if (!firmware_image_check(image, f.bytes.size(), &expect) ||
        firmware_chunk_write(false, 1, image, f.bytes.size()) != ERROR_SUCCESS) {
      state.SkipWithError("refused");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
  state.counters["image_MB"] = static_cast<double>(f.bytes.size()) / 1e6;
}
BENCHMARK(BM_check_and_unpack_ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_sha256sum_and_unzip(benchmark::State &state) {
  fixture &f = the();
  for (auto _ : state) {
    std::string out = f.dir + "/unzipped";
    std::error_code ignored;
    std::filesystem::remove_all(out, ignored);
    if (!run({"sha256sum", f.image}) || !run({"unzip", "-q", "-o", f.archive, "-d", out})) {
      state.SkipWithError("peer failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::filesystem::file_size(f.image)));
}
BENCHMARK(BM_sha256sum_and_unzip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
