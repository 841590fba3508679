// Writing a zip of 20 MB of log text: ours beside `zip -6` and Python's zipfile.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/zip/zip.h"

// Three benchmarks compress the same generated log at level 6, one through the zip library in this
// process and two through child processes, so that their times and archive sizes can be compared.
// The first call to folder() builds the input and later calls only return its directory, so each
// benchmark asks for its paths before its timed loop. Each iteration deletes the previous archive
// first, and the sizes are read from disk once the loop is over.
extern char **environ;

namespace {

const std::string &folder() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/qz_zip_bench_XXXXXX";
    std::string d = mkdtemp(tmpl) ? tmpl : "/tmp";
    std::string text;
    text.reserve(20 << 20);
    // The text depends only on the counter, so every run compresses the same bytes: i = 61001
    // gives the time 12:01:01.001.
    for (unsigned i = 0; text.size() < (20u << 20); i++) {
      char line[160];
      snprintf(line, sizeof line, "12:%02u:%02u.%03u PHONE3 controller_update: %u: state %u, calls %u, rtt %u ms\n",
               i / 60000 % 60, i / 1000 % 60, i % 1000, i * 7919 % 100000, i % 7, i % 3, i * 31 % 250);
      text += line;
    }
    text.resize(20u << 20);
    FILE *f = fopen((d + "/phone_log.txt").c_str(), "wb");
    if (f) {
      fwrite(text.data(), 1, text.size(), f);
      fclose(f);
    }
    return d;
  }();
  // Set up after dir and so destroyed before it, which lets the destructor still read the path.
  // The /tmp fallback is shared with other programs and must not be removed.
  static struct cleanup {
    ~cleanup() {
      std::error_code ignored;
      if (dir != "/tmp") std::filesystem::remove_all(dir, ignored);
    }
  } remove_at_exit;
  return dir;
}

int64_t file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// True only for a normal exit with status 0; a child ended by a signal counts as a failure. The
// arguments are taken by value because argv needs writable pointers that live until the spawn.
bool run(std::vector<std::string> args) {
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_zip_write_ours(benchmark::State &s) {
  std::string in = folder() + "/phone_log.txt", out = folder() + "/ours.zip";
  for (auto _ : s) {
    unlink(out.c_str());
    zip_handle *zip = zip_open(out.c_str(), 6, 'w');
    if (!zip || zip_entry_open(zip, "phone_log.txt") != 0 || zip_entry_fwrite(zip, in.c_str()) != 0) {
      s.SkipWithError("zip failed");
      zip_close(zip);
      break;
    }
    zip_close(zip);
  }
  s.counters["archive_bytes"] = (double)file_size(out);
  s.SetBytesProcessed(s.iterations() * file_size(in));
}

void BM_zip_write_zip_cli(benchmark::State &s) {
  std::string in = folder() + "/phone_log.txt", out = folder() + "/cli.zip";
  for (auto _ : s) {
    // zip updates an archive that already exists, so without this later iterations would time
    // replacing an entry instead of a fresh write.
    unlink(out.c_str());
    if (!run({"zip", "-6", "-q", "-j", out, in})) {
      s.SkipWithError("zip -6 failed");
      break;
    }
  }
  s.counters["archive_bytes"] = (double)file_size(out);
  s.SetBytesProcessed(s.iterations() * file_size(in));
}

void BM_zip_write_python(benchmark::State &s) {
  std::string in = folder() + "/phone_log.txt", out = folder() + "/python.zip";
  for (auto _ : s) {
    unlink(out.c_str());
    if (!run({"python3", "-c",
              "import sys, zipfile\n"
              "with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED, compresslevel=6) as z: "
              "z.write(sys.argv[1], 'phone_log.txt')",
              in, out})) {
      s.SkipWithError("python zipfile failed");
      break;
    }
  }
  s.counters["archive_bytes"] = (double)file_size(out);
  s.SetBytesProcessed(s.iterations() * file_size(in));
}

BENCHMARK(BM_zip_write_ours)->Unit(benchmark::kMillisecond);
// The work happens in a child while this thread waits, so its own processor time would be close to
// nothing; wall time is what counts.
BENCHMARK(BM_zip_write_zip_cli)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_zip_write_python)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
