// The network stack's caches against a settings store that Python's sqlite3
// filled and reads back: rows that cannot be read or have expired go, the
// rest come back with their lifetimes; the stack's entries are mirrored into
// the table while TLS sessions never reach it.
#include "phone/common/networking/network_caches.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <map>
#include <string>

#include "base/qzloop/cache.h"
#include "base/qzloop/qzloop.h"
#include "phone/common/model/model.h"
#include "phone/common/ploop/ploop.h"
#include "phone/datastore/kv_store.h"
#include "phone/datastore/kv_store_async.h"
#include "phone/net/net_luff.h"
#include "tests/support/python_oracle.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs the caches end to end on a real store file: Python plants rows, network_caches_create()
// reads them on the phone loop, and the checks go through the cache objects handed to the network
// stack. The store is then closed and Python reads the file again, so what was written is judged
// without the store's own code. The flag below is global because the loaded callback is a plain
// function pointer and its lambda can capture nothing.
bool loaded;

template <class Condition>
bool run_until(Condition done, int64_t ms = 10000) {
  qz_time deadline = qzloop_now(ploop_get()) + qz_dur_from_ms(ms);
  while (!done() && qzloop_now(ploop_get()) < deadline) qzloop_step(ploop_get(), 20);
  // Asked once more after the loop, so a condition met by the last step before the deadline still
  // counts.
  return done();
}

// Rows hold wall-clock seconds while cache entries expire on the internal clock, so expected row
// values are built from this one.
int64_t wall_now() {
  timeval now;
  gettimeofday(&now, nullptr);
  return now.tv_sec;
}

// Rows of a table as "key" -> "expiry value-in-hex", read by Python.
std::map<std::string, std::string> rows(const std::string &file, const std::string &table) {
  // A missing table prints just "end" instead of raising an error. "=q" unpacks eight bytes in
  // host order, as the cache writes its expiry.
  std::string out = python_output(R"PY(
import sqlite3, struct, sys
db = sqlite3.connect(sys.argv[1])
if db.execute("SELECT count(*) FROM sqlite_master WHERE name = ?", (sys.argv[2],)).fetchone()[0]:
    for key, kind, value in db.execute("SELECT key, type, value FROM " + sys.argv[2]):
        print(key, struct.unpack('=q', value[:8])[0], value[8:].hex())
print("end")
)PY",
                                  {file, table});
  std::map<std::string, std::string> result;
  for (const auto &line : split_lines(out)) {
    // Kept as an entry so that a caller can tell an empty table from a script that failed. It
    // cannot clash with a row, as "n" is no hexadecimal digit.
    if (line == "end") result["end"] = "";
    size_t space = line.find(' ');
    // Splits at the first space: "0102 0 76" becomes "0102" -> "0 76".
    if (space != std::string::npos) result[line.substr(0, space)] = line.substr(space + 1);
  }
  return result;
}

// The text and expiry are copied out before the reference from cache_get() is given back; the item
// must not be used after that.
std::string value_of(cache *c, const std::string &key, qz_time *expiry = nullptr) {
  cache_item *item;
  if (cache_get(c, key.data(), key.size(), &item) != ERROR_SUCCESS) return "(none)";
  cache_bytes v = cache_item_value(item);
  std::string text(static_cast<const char *>(v.data), v.length);
  if (expiry) *expiry = item->expiry;
  cache_item_dec_ref(item);
  return text;
}

TEST(NetworkCaches, StoredRowsComeBackAndNewEntriesAreMirrored) {
  temp_dir dir("qzcaches");
  std::string file = dir.path + "/settings.db";
  path p;
  ASSERT_EQ(path_init_cstr(&p, file.c_str()), ERROR_SUCCESS);
  kv_store *plain;
  ASSERT_EQ(kv_store_open(&p, 0, &plain), ERROR_SUCCESS);
  kv_store_close(plain);
  std::string now = std::to_string(wall_now());
  // The first two rows are usable. The others fail in restore_row(): an expiry in the past, a type
  // other than blob, five bytes where the expiry alone needs eight, a key that is not hexadecimal,
  // one of odd length, and one of 1025 bytes against a limit of 1024.
  ASSERT_EQ(python_output(R"PY(
import sqlite3, struct, sys
now = int(sys.argv[2])
db = sqlite3.connect(sys.argv[1])
db.execute("CREATE TABLE IF NOT EXISTS qzinki_cache ( key TEXT NOT NULL, type INT NOT NULL, value BLOB, UNIQUE(key))")
def put(table, key, kind, value):
    db.execute("INSERT INTO %s (key, type, value) VALUES (?, ?, ?)" % table, (key, kind, value))
put("qzinki_cache", "0a0b", 3, struct.pack('=q', 0) + b"cookie")
put("qzinki_cache", "FF", 3, struct.pack('=q', now + 3600) + b"mss")
put("qzinki_cache", "05", 3, struct.pack('=q', now - 10) + b"expired")
put("qzinki_cache", "06", 2, "text")
put("qzinki_cache", "07", 3, b"short")
put("qzinki_cache", "zz", 3, struct.pack('=q', 0) + b"not hex")
put("qzinki_cache", "abc", 3, struct.pack('=q', 0) + b"odd")
put("qzinki_cache", "00" * 1025, 3, struct.pack('=q', 0) + b"long key")
db.commit()
print("ok")
)PY",
                          {file, now}),
            "ok\n");

  ASSERT_EQ(ploop_create(), ERROR_SUCCESS);
  // A reference to the model's own pointer: network_caches_create() reads it from there, so the
  // store must be open first.
  kv_store_async *&store = model_get_phone()->settings_store;
  ASSERT_EQ(kv_store_async_open(&p, 0, ploop_get(), &store), ERROR_SUCCESS);
  network_caches_create([] { loaded = true; });
  ASSERT_TRUE(run_until([] { return loaded; }));
  int stack_entries = -1, tls_entries = -1;
  ASSERT_TRUE(network_caches_loaded(&stack_entries, &tls_entries));
  EXPECT_EQ(stack_entries, 2);
  EXPECT_EQ(tls_entries, 0);

  cache *stack = net_get_qzinki_cache(), *sessions = net_get_tls_cache();
  ASSERT_TRUE(stack && sessions);
  qz_time expiry = 0;
  EXPECT_EQ(value_of(stack, "\x0a\x0b"), "cookie");
  EXPECT_EQ(value_of(stack, "\xff", &expiry), "mss");
  // What is left of the stored lifetime, however long the set-up took.
  EXPECT_NEAR(qz_dur_to_secs(expiry - time_internal_clock()), std::stoll(now) + 3600 - wall_now(), 2);
  EXPECT_EQ(value_of(stack, "\x05"), "(none)");

  // Mirrored: added, replaced and deleted entries; too short-lived ones and
  // sessions are not written.
  qz_time in = time_internal_clock();
  int64_t set_at = wall_now();
  ASSERT_EQ(cache_set(stack, "\x01\x02", 2, "v", 1, 0), ERROR_SUCCESS);
  // Half a second left is under the one-second minimum of entry_added(), so no row appears.
  ASSERT_EQ(cache_set(stack, "\x03", 1, "brief", 5, in + qz_dur_from_ms(500)), ERROR_SUCCESS);
  ASSERT_EQ(cache_set(stack, "\x04", 1, "old", 3, 0), ERROR_SUCCESS);
  // Same key again: one row must remain, with this value and expiry.
  ASSERT_EQ(cache_set(stack, "\x04", 1, "new", 3, in + qz_dur_from_secs(100)), ERROR_SUCCESS);
  ASSERT_EQ(cache_delete(stack, "\x0a\x0b", 2), ERROR_SUCCESS);
  ASSERT_EQ(cache_set(sessions, "\x09", 1, "secret", 6, 0), ERROR_SUCCESS);
  ASSERT_EQ(kv_store_async_close_blocking(store), ERROR_SUCCESS);
  store = nullptr;

  auto stored = rows(file, "qzinki_cache");
  ASSERT_EQ(stored.count("end"), 1u) << "Python could not read the store";
  stored.erase("end");
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored["0102"], "0 76");
  // Still in upper case with its first expiry: entries restored before the cache is marked loaded
  // are not written back.
  EXPECT_EQ(stored["FF"], std::to_string(std::stoll(now) + 3600) + " 6d7373");
  ASSERT_EQ(stored.count("04"), 1u);
  // Conversion stops at the space, which leaves the expiry.
  int64_t written = std::stoll(stored["04"]);
  // About set_at + 100; the margin covers fractions lost in converting and a second that ticks
  // over in between.
  EXPECT_GE(written, set_at + 98);
  EXPECT_LE(written, set_at + 101);
  EXPECT_EQ(stored["04"].substr(stored["04"].find(' ') + 1), "6e6577");
  auto tls_rows = rows(file, "tls_cache");
  ASSERT_EQ(tls_rows.count("end"), 1u);
  EXPECT_EQ(tls_rows.size(), 1u) << "a session reached the disk";
}

}  // namespace
