// Attachments and the cloud history, each beside its peer:
// - a 1 GiB file on tmpfs read through the encrypting file source, beside
//   `openssl enc -aes-128-ctr` over the same file (goal: at least 0.8 of its
//   rate);
// - MD5 and SHA-256 of that file, beside `md5sum` and `sha256sum` (0.9);
// - a 50-message history page, as the stand-in's history server writes it,
//   decoded (goal: under 5 ms), beside RapidJSON parsing it and EVP's
//   AES-128-CTR over its texts.
// The programs' rates are wall time from start to exit, so ours is timed
// the same way: one pass over the file per iteration.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/hash/md5.h"
#include "base/hash/sha256.h"
#include "base/json/json.h"
#include "base/qzurl/data_sors.h"
#include "bench/rapidjson_peer.h"
#include "phone/im/attach/data_sors_aes.h"
#include "phone/im/im_cloud_storage.h"
#include "phone/im/im_records.h"
#include "tests/support/python_oracle.h"

// These benchmarks come in pairs that do the same work on the same data, ours first and its peer
// after it. The file rows share one 1 GiB file, built by the first of them to run. program_rate
// hands its path to a spawned command, while source_rate reads it in chunks and passes each to a
// callback, and both report their own measured seconds. The two history rows share a page that a
// Python script prints once per run, and use the library's ordinary timing. A row that cannot do
// its full work reports an error instead of a rate.
extern char **environ;

namespace {

// A whole number of chunks, 2^30 / 65536 = 16384, so full writes of one block land exactly on the
// size that BigFile checks for.
constexpr int64_t FILE_SIZE = int64_t{1} << 30;
constexpr size_t CHUNK = 64 * 1024;
// The same 16 bytes in two forms: the C++ code takes the array, and the openssl command line and
// the Python script take the hex text. Change both together, or the page would be enciphered under
// one key and deciphered under another.
const uint8_t KEY[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const char *KEY_HEX = "2b7e151628aed2a6abf7158809cf4f3c";

// The test file, made once per run and removed at exit.
struct BigFile {
  std::string path;
  bool ok = false;
  BigFile() {
    char name[] = "/dev/shm/qz_attachment_bench_XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return;
    // Stored before anything is written, so the destructor also removes a file that was only
    // partly filled.
    path = name;
    std::vector<uint8_t> block(CHUNK);
    // The cast keeps the low 8 bits: i = 0, 1, 2 give 7, 138 and 13 (269 - 256). The pattern
    // repeats every 256 bytes.
    for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<uint8_t>(i * 131 + 7);
    int64_t written = 0;
    while (written < FILE_SIZE) {
      ssize_t n = write(fd, block.data(), block.size());
      // A full tmpfs ends the loop here, which leaves ok false and makes the file rows skip.
      if (n <= 0) break;
      written += n;
    }
    close(fd);
    ok = written == FILE_SIZE;
  }
  ~BigFile() {
    if (!path.empty()) unlink(path.c_str());
  }
};

// The static is built on the first call, so a run filtered to the history rows writes no file.
// Callers check ok before their timed loop, which keeps the writing out of the first measurement.
BigFile &big_file() {
  static BigFile file;
  return file;
}

// Runs a program with its output thrown away; its wall time in seconds, or
// a negative number when it did not end well.
double run_seconds(std::vector<std::string> args) {
  std::vector<char *> argv;
  // argv borrows the strings' own buffers, so args must stay alive and unchanged until the spawn.
  // Taking args by value gives writable copies for it.
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output goes to /dev/null; a program's error messages still reach the terminal.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  // Searches PATH for the program and returns an error number directly instead of setting errno.
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // An exit code other than 0, or death by a signal, gives -1, so a fast failure cannot pass for a
  // fast run.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

void program_rate(benchmark::State &state, std::vector<std::string> args) {
  if (!big_file().ok) return state.SkipWithError("no 1 GiB file on /dev/shm");
  // The path becomes the last argument, so a command line must end where a file name fits, as
  // openssl's does with -in.
  args.push_back(big_file().path);
  for (auto _ : state) {
    double seconds = run_seconds(args);
    if (seconds < 0) return state.SkipWithError(("did not run: " + args[0]).c_str());
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * FILE_SIZE);
}

// One pass over the file through a source, each chunk handed to `take`.
template <class Take>
void source_rate(benchmark::State &state, bool encrypted, Take take) {
  if (!big_file().ok) return state.SkipWithError("no 1 GiB file on /dev/shm");
  std::vector<uint8_t> buffer(CHUNK);
  im_crypt_iv iv{};
  for (auto _ : state) {
    // The clock covers opening and destroying the source as well as reading it, to match a program
    // timed from start to exit.
    auto start = std::chrono::steady_clock::now();
    data_sors source{};
    error_code err = encrypted
                         ? data_sors_create_aes(&source, big_file().path.c_str(), DATA_SORS_FILE_READ, KEY, &iv)
                         : data_sors_create_file(&source, big_file().path.c_str(), DATA_SORS_FILE_READ);
    if (err != ERROR_SUCCESS) return state.SkipWithError("the source did not open");
    int64_t total = 0;
    size_t count = 0;
    // An error and the end of the data both stop this loop; the comparison of total with FILE_SIZE
    // below tells them apart.
    while (data_sors_read(&source, buffer.data(), buffer.size(), &count) == ERROR_SUCCESS && count > 0) {
      take(buffer.data(), count);
      total += static_cast<int64_t>(count);
    }
    data_sors_destroy(&source);
    if (total != FILE_SIZE) return state.SkipWithError("the source ended early");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(state.iterations() * FILE_SIZE);
}

void BM_EncryptedFileSource(benchmark::State &state) {
  source_rate(state, true, [](const uint8_t *bytes, size_t) { benchmark::DoNotOptimize(bytes); });
}
// UseManualTime makes the library use the seconds given to SetIterationTime. Iterations(3) fixes
// the work at three passes, 3 GiB, instead of letting the library choose a count.
BENCHMARK(BM_EncryptedFileSource)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_OpensslEncAes128Ctr(benchmark::State &state) {
  program_rate(state, {"openssl", "enc", "-aes-128-ctr", "-K", KEY_HEX, "-iv", "00000000000000000000000000000000",
                       "-out", "/dev/null", "-in"});
}
BENCHMARK(BM_OpensslEncAes128Ctr)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Md5OfFile(benchmark::State &state) {
  md5_state_t md5;
  uint8_t digest[MD5_DIGEST_SIZE];
  // One state runs through all passes, so the digest covers them joined together. Init and finish
  // fall outside the timed span, and the digest is used only to keep the work from being optimised
  // away.
  md5_init(&md5);
  source_rate(state, false, [&](const uint8_t *bytes, size_t n) { md5_append(&md5, bytes, n); });
  md5_finish(&md5, digest);
  benchmark::DoNotOptimize(digest);
}
BENCHMARK(BM_Md5OfFile)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Md5sum(benchmark::State &state) { program_rate(state, {"md5sum"}); }
BENCHMARK(BM_Md5sum)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Sha256OfFile(benchmark::State &state) {
  sha2_sha256_ctx sha;
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha2_SHA256_Init(&sha);
  source_rate(state, false, [&](const uint8_t *bytes, size_t n) { sha2_SHA256_Update(&sha, bytes, n); });
  sha2_SHA256_Final(&sha, digest);
  benchmark::DoNotOptimize(digest);
}
BENCHMARK(BM_Sha256OfFile)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Sha256sum(benchmark::State &state) { program_rate(state, {"sha256sum"}); }
BENCHMARK(BM_Sha256sum)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Conversation 9's page of messages 1 to 50, texts of 200 characters.
const std::string &history_page() {
  // The script builds a temporary one-conversation history and prints the server's page of it.
  // Texts 1 to 9 repeat 10 characters 20 times, giving 200; from 10 on it is 11 characters, giving
  // 220. Callers take an empty result to mean that the script could not run.
  static const std::string page = python_output(
      "import json, sys, os, tempfile\n"
      "sys.path.insert(0, sys.argv[1] + '/tools/service')\n"
      "import history_server\n"
      "d = tempfile.mkdtemp()\n"
      "f = os.path.join(d, 'im.json')\n"
      "history = [{'index': i, 'origin': 1 + i % 3, 'text': ('message %d ' % i) * 20} for i in range(1, 51)]\n"
      "json.dump({'conversations': [{'id': 9, 'key': sys.argv[2], 'sapi_token': 't', 'history': history}]}, open(f, 'w'))\n"
      "s = history_server.State(f, d, '127.0.0.1')\n"
      "print(json.dumps(s.page(9, 1, 50, {})))\n"
      "os.remove(f)\n"
      "os.rmdir(d)",
      {QZ_SOURCE_DIR, KEY_HEX});
  return page;
}

void BM_HistoryPageDecode(benchmark::State &state) {
  const std::string &page = history_page();
  if (page.empty()) return state.SkipWithError("python3 with the stand-in's history server is not available");
  std::vector<uint8_t> arena(IM_SAPI_BODY);
  im_conversation conversation;
  memset(&conversation, 0, sizeof conversation);
  // The id and key must equal those the script gave the server, as must the 9, 1 and 50 passed to
  // the decoder below.
  conversation.id = 9;
  memcpy(conversation.encryption_key, KEY, sizeof KEY);
  for (auto _ : state) {
    arbitree tree;
    // Each pass starts the tree afresh over the same arena, so the buffer is allocated once,
    // outside the timing.
    arbitree_init(&tree, arena.data(), arena.size());
    if (arbitree_from_json(&tree, page.c_str()) != ERROR_SUCCESS) return state.SkipWithError("the page did not read");
    dlist messages;
    dlist_init(&messages);
    if (im_cloud_storage_decode_page(arbitree_get_root(&tree), &conversation, 9, 1, 50, &messages) != ERROR_SUCCESS)
      return state.SkipWithError("the page was refused");
    size_t n = 0;
    // Freeing the messages is part of the timed work, and doing it here keeps memory from growing
    // with the iterations.
    while (auto *m = static_cast<im_message *>(dlist_pop_front(&messages))) {
      im_message_free(m);
      n++;
    }
    if (n != 50) return state.SkipWithError("not 50 messages");
  }
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_HistoryPageDecode)->Unit(benchmark::kMicrosecond);

// RapidJSON's parse of the page, then each text's base64 decoded and
// deciphered by EVP under its own counter block.
void BM_RapidjsonAndEvpHistoryPage(benchmark::State &state) {
  const std::string &page = history_page();
  if (page.empty()) return state.SkipWithError("python3 with the stand-in's history server is not available");
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> cipher(IM_SAPI_TEXT), plain(IM_SAPI_TEXT);
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(page.c_str(), page.size());
    size_t texts = 0;
    for (const rapidjson::Value &m : d.GetArray()) {
      const rapidjson::Value &payload = m["5178"];
      if (!payload.HasMember("5179")) continue;
      const rapidjson::Value &text = payload["5179"];
      // EVP_DecodeBlock counts padding as output: 200 bytes travel as 268 base64 characters and
      // come back as 201. CTR takes any length, so the extra bytes only add a little work.
      int n = EVP_DecodeBlock(cipher.data(), reinterpret_cast<const uint8_t *>(text.GetString()),
                              static_cast<int>(text.GetStringLength()));
      uint8_t iv[16] = {};
      // Only the last byte of the counter block is filled, so this holds for values up to 255.
      iv[15] = static_cast<uint8_t>(m["5169"].GetUint());
      int out = 0;
      // Runs for each text, because the context would otherwise carry on with the previous text's
      // counter.
      EVP_DecryptInit_ex2(ctx, EVP_aes_128_ctr(), KEY, iv, nullptr);
      EVP_DecryptUpdate(ctx, plain.data(), &out, cipher.data(), n);
      benchmark::DoNotOptimize(plain.data());
      texts++;
    }
    if (texts != 50) return state.SkipWithError("not 50 texts");
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_RapidjsonAndEvpHistoryPage)->Unit(benchmark::kMicrosecond);

}  // namespace

// The macro defines main, so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();
