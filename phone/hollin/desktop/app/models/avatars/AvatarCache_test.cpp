// The avatar cache against the recording fake of the local API: pages of
// changed avatars, the pictures read from the core's avatar folder (and
// only from there, bounded in size), the missing ones reported, the
// records refreshed, and the paging's guard against a core that ignores
// "start".
#include "phone/hollin/desktop/app/avatarcache/AvatarCache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QImage>
#include <filesystem>
#include <fstream>

#include "phone/hollin/desktop/app/avatarcache/AvatarPictures.h"
#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/models/avatars/EcapiAvatarSource.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/fake_script.h"
#include "tests/support/ui_core_app.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;

// Counts how often the cache tells it that its target changed.
struct Record : AvatarCacheObserver {
  int refreshed = 0;
  void refresh() override { refreshed++; }
};

// A page of avatars "UID-first" .. "UID-last-1"; paths by target.
std::string page(int first, int last, const std::map<int, std::string> &paths = {}) {
  // Entries without a path in the map carry no "path" key, which stands for an avatar whose
  // picture was removed. With first equal to last the result is an empty page, the one that ends
  // the paging.
  std::string out = R"({"results": [)";
  for (int i = first; i < last; i++) {
    out += (i > first ? ", " : "") + std::string(R"({"target": "UID-)") + std::to_string(i) + R"(", "type": 1)";
    auto p = paths.find(i);
    if (p != paths.end()) out += R"(, "path": )" + jsonQuoted(p->second);
    out += "}";
  }
  return out + "]}";
}

// Members are destroyed in reverse order, so the cache goes first, while the fake it talks to and
// the folder it reads still exist.
class AvatarCacheFromTheFake : public ::testing::Test {
 protected:
  // Replaces the fake and points the shared handler at its port; the cache itself is kept, so a
  // test may call this again to serve new pages to the same cache. It returns void because
  // ASSERT_NE requires that.
  void start(const std::vector<std::string> &pages) {
    uiTestCoreApplication();
    fake = std::make_unique<FakeLocalApi>(fakeScript({{"im_avatars", pages}, {"im_avatar_file_not_found", {"{}"}}}));
    ASSERT_NE(fake->port(), 0);
    EcapiHttpHandler::shared().setPort(fake->port());
    fs::create_directories(folder());
    cache.setAvatarFolder(folder());
    cache.setSource(std::make_shared<EcapiAvatarSource>());
  }
  std::string folder() const { return dir.path + "/store/avatars"; }
  // The filter is a Python expression evaluated for each recorded request r. Requests of other
  // actions come back as "null" and are removed here. Results are JSON text, which is why the
  // expected strings carry their own quotes.
  std::vector<std::string> sent(const std::string &action, const std::string &what) {
    std::vector<std::string> all =
        fake->recorded("(" + what + ") if r['json'] and r['json']['action'] == '" + action + "' else None");
    all.erase(std::remove(all.begin(), all.end(), "null"), all.end());
    return all;
  }
  // Sorted so that the checks do not depend on the order in which the reports arrived.
  std::vector<std::string> notFound() {
    std::vector<std::string> all = sent("im_avatar_file_not_found", "r['json']['target']");
    std::sort(all.begin(), all.end());
    return all;
  }
  temp_dir dir{"avatarcache_"};
  std::unique_ptr<FakeLocalApi> fake;
  AvatarCache cache;
};

TEST_F(AvatarCacheFromTheFake, PagesInFiftiesReadsOnlySafePicturesAndReportsTheRest) {
  // 0: a wide picture in the folder; 1: missing; 2: a link out of the
  // folder; 3: over 10 MiB; 4: no picture any more; 5: not a picture.
  temp_dir outside{"avatar_outside_"};
  // start() creates this folder too, but the pictures are saved before it runs and QImage::save
  // makes no directories.
  fs::create_directories(folder());
  QImage wide(600, 300, QImage::Format_RGB32);
  wide.fill(Qt::red);
  ASSERT_TRUE(wide.save(QString::fromStdString(folder() + "/0.png")));
  ASSERT_TRUE(wide.save(QString::fromStdString(outside.path + "/2.png")));
  fs::create_symlink(outside.path + "/2.png", folder() + "/2.png");
  {
    // Eleven chunks of 1 MiB put the file just over the 10 MiB limit. It is no picture either, but
    // the size is the case meant here.
    std::ofstream big(folder() + "/3.png", std::ios::binary);
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 11; i++) big << chunk;
    std::ofstream(folder() + "/5.png") << "not a picture";
  }
  // Target 4 is left out on purpose and so has no path. The path of 5 goes through ".." but still
  // resolves inside the folder, so it is the content that makes it unusable.
  std::map<int, std::string> paths = {{0, folder() + "/0.png"}, {1, folder() + "/1.png"}, {2, folder() + "/2.png"},
                                      {3, folder() + "/3.png"}, {5, folder() + "/../avatars/5.png"}};
  // The third page holds only 20 avatars, yet the paging goes on by 50 to start 150 and ends at
  // the empty page.
  start({page(0, 50, paths), page(50, 100), page(100, 120), page(0, 0)});
  UiLogCapture log;
  // Old entries for a file that is missing (1) and for an avatar without a path (4): both must be
  // gone after the update.
  cache.store("UID-1", AvatarDetails{"stale"});
  cache.store("UID-4", AvatarDetails{"old"});
  std::map<int, std::shared_ptr<Record>> records;
  for (int i : {0, 1, 4, 7}) {
    records[i] = std::make_shared<Record>();
    cache.addObserver(records[i], "UID-" + std::to_string(i));
  }
  // A second record of UID-7 that dies before the update, to show that the cache neither keeps it
  // alive nor leaves it in the target's list.
  auto gone = std::make_shared<Record>();
  cache.addObserver(gone, "UID-7");
  gone.reset();
  int told = 0;
  ObserverToken token = NotificationCenter::defaultCenter().addObserver(
      Broadcasts::avatarSeqChanged(), nullptr, [&](const Notification &) { told++; });

  cache.update(3);
  // A repeated request would show up below as extra im_avatars entries or a second broadcast.
  cache.update(3);  // not newer: nothing
  cache.drain();
  // The broadcast arrives through the main queue, which runs only while events are processed, and
  // the four reports have to reach the fake as well.
  EXPECT_TRUE(wait_until([&] {
    QCoreApplication::processEvents();
    return told == 1 && notFound().size() == 4;
  }, test_wait_limit, std::chrono::milliseconds(5)));
  EXPECT_EQ(told, 1);
  EXPECT_EQ(cache.changeSequence(), 3);
  // The change sequence sent is 0, the one held before the update, on all pages; it does not move
  // to 3 between them.
  EXPECT_EQ(sent("im_avatars", "[r['json']['start'], r['json']['count'], r['json']['change_sequence']]"),
            (std::vector<std::string>{"[0, 50, 0]", "[50, 50, 0]", "[100, 50, 0]", "[150, 50, 0]"}));
  // UID-4 is not reported: it had no path, so there was no file to miss.
  EXPECT_EQ(notFound(), (std::vector<std::string>{"\"UID-1\"", "\"UID-2\"", "\"UID-3\"", "\"UID-5\""}));
  std::optional<AvatarDetails> got = cache.details("UID-0");
  ASSERT_TRUE(got);
  // Read once by the cache, within its limits, for the screens to draw.
  EXPECT_NE(got->version, 0u);
  // The longer side is brought down to 256 and the ratio kept: 600 by 300 becomes 256 by 128.
  EXPECT_EQ(AvatarPictures::shared().picture(*got).size(), QSize(256, 128));
  EXPECT_FALSE(cache.details("UID-1")) << "a stale picture goes";
  EXPECT_FALSE(cache.details("UID-2"));
  EXPECT_FALSE(cache.details("UID-4"));
  // Targets with a new picture (0) and with none any more (4 and 7) refresh their records once.
  EXPECT_EQ(records[0]->refreshed, 1);
  EXPECT_EQ(records[1]->refreshed, 0) << "a missing file leaves its records as they are";
  EXPECT_EQ(records[4]->refreshed, 1);
  EXPECT_EQ(records[7]->refreshed, 1);
  EXPECT_EQ(cache.listedCount("UID-7"), 1u) << "the record that went is pruned";
  EXPECT_NE(log.text().find("unusable: not inside the avatar folder"), std::string::npos) << log.text();
}

TEST_F(AvatarCacheFromTheFake, PagingEndsOnAFailureOrWhenACoreIgnoresStart) {
  // The third reply is an error, so only starts 0 and 50 bring avatars. UID-99, the last of the
  // second page, shows that both were applied.
  start({page(0, 50), page(50, 100), R"({"error_code": 1, "error_message": "gone"})"});
  UiLogCapture log;
  auto record = std::make_shared<Record>();
  cache.addObserver(record, "UID-99");
  cache.update(1);
  cache.drain();
  // Read straight after drain(), with no main queue events run in between, so refresh() must have
  // been called by then.
  EXPECT_EQ(record->refreshed, 1) << "the pages before the failure are applied";
  EXPECT_NE(log.text().find("Received no data from im_avatars request"), std::string::npos);

  // This core has a single page and gives it for start 50 as well. Without the guard the paging
  // would never meet an empty page.
  fake = std::make_unique<FakeLocalApi>(fakeScript({{"im_avatars", {page(0, 50)}}}));
  EcapiHttpHandler::shared().setPort(fake->port());
  cache.update(2);
  cache.drain();
  // The new fake has its own record of requests, so the three from the first half are not counted
  // here.
  EXPECT_EQ(sent("im_avatars", "r['json']['start']"), (std::vector<std::string>{"0", "50"}));
  EXPECT_NE(log.text().find("im_avatars page at 50 brought no new avatar; stopping"), std::string::npos)
      << log.text();
  QCoreApplication::processEvents();
}

// The core rewrites a target's file under the same name: the screens draw
// what the cache read last, not a picture kept from before.
TEST_F(AvatarCacheFromTheFake, APictureReadAgainUnderItsNameIsTheOneTheScreensDraw) {
  fs::create_directories(folder());
  const std::string path = folder() + "/0.png";
  std::optional<AvatarDetails> read[2];
  const QColor colours[2] = {QColor(Qt::red), QColor(Qt::blue)};
  for (int n = 0; n < 2; n++) {
    QImage picture(16, 16, QImage::Format_RGB32);
    picture.fill(colours[n]);
    ASSERT_TRUE(picture.save(QString::fromStdString(path)));
    // A fresh fake each round serves the page from the beginning again, while the cache and its
    // earlier entry stay.
    start({page(0, 1, {{0, path}}), page(0, 0)});
    // The sequence has to grow, 1 and then 2, because an update that is not newer is ignored.
    cache.update(n + 1);
    cache.drain();
    read[n] = cache.details("UID-0");
    ASSERT_TRUE(read[n]) << n;
    EXPECT_EQ(AvatarPictures::shared().picture(*read[n]).pixelColor(8, 8), colours[n]) << n;
  }
  // The path is the same both times; the version is what tells the second reading from the first.
  EXPECT_GT(read[1]->version, read[0]->version);
  QCoreApplication::processEvents();
}

// Readers and registrations on the main queue while updates run on the
// cache's own queue: what the ThreadSanitizer tree checks.
TEST_F(AvatarCacheFromTheFake, MainQueueReadersMeetTheUpdateQueue) {
  QImage small(8, 8, QImage::Format_RGB32);
  small.fill(Qt::blue);
  fs::create_directories(folder());
  ASSERT_TRUE(small.save(QString::fromStdString(folder() + "/p.png")));
  std::map<int, std::string> paths;
  // Only even targets have a picture, so UID-0 ends up with details and UID-1 without.
  for (int i = 0; i < 50; i += 2) paths[i] = folder() + "/p.png";
  start({page(0, 50, paths), page(0, 0)});
  struct Reader : AvatarCacheObserver {
    AvatarCache *cache = nullptr;
    std::string target;
    int seen = 0;
    // Calls back into the cache from within its notification, so the cache must not hold a lock
    // that details() needs while it tells its records.
    void refresh() override { seen += cache->details(target) ? 1 : 0; }
  };
  std::vector<std::shared_ptr<Reader>> readers;
  for (int n = 1; n <= 20; n++) {
    cache.update(n);
    for (int i = 0; i < 50; i++) {
      auto r = std::make_shared<Reader>();
      r->cache = &cache;
      r->target = "UID-" + std::to_string(i);
      cache.addObserver(r, r->target);
      // Every fifth reader is kept, 10 a round and 200 in all. The others die at the end of their
      // iteration, so records also expire while updates run.
      if (i % 5 == 0) readers.push_back(r);
      (void)cache.details(r->target);
    }
    QCoreApplication::processEvents();
  }
  // The counters are plain integers that refresh() writes, so they are read only once the update
  // queue is idle.
  cache.drain();
  int seen = 0;
  for (const auto &r : readers) seen += r->seen;
  // Kept readers of 0, 10, 20, 30 and 40 can find a picture; those of 5, 15 and so on never do.
  EXPECT_GT(seen, 0);
  EXPECT_TRUE(cache.details("UID-0"));
  EXPECT_FALSE(cache.details("UID-1"));
}

// Each state document makes fresh records for the same people; with no
// avatar update between documents the list of a target must not keep every
// record that ever observed it.
TEST(AvatarCacheObservers, ATargetsListFollowsTheRecordsAliveBetweenUpdates) {
  AvatarCache cache;
  auto kept = std::make_shared<Record>();
  cache.addObserver(kept, "UID-1");
  // Each temporary record dies as its statement ends, right after it was listed.
  for (int document = 0; document < 10000; document++) cache.addObserver(std::make_shared<Record>(), "UID-1");
  EXPECT_EQ(cache.observerCount("UID-1"), 1u);
  // The kept record and at most the last temporary, which expired after the final registration
  // could prune it.
  EXPECT_LE(cache.listedCount("UID-1"), 2u);
}

}  // namespace
