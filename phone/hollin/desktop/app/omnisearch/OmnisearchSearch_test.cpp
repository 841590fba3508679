// The search field off screen with a worker queue the test runs by hand: a
// search still waiting for its worker when the tab hosting the field goes
// reaches nothing of that tab. Under the address sanitizer a read of the
// freed host ends the test.

#include <gtest/gtest.h>

#include <QTest>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "tests/support/free_port.h"
#include "tests/support/ui_omnisearch_host.h"
#include "tests/support/ui_widget_app.h"

namespace {

class HeldQueue : public DispatchQueue {
 public:
  void async(DispatchWork work) override { held.push_back(std::move(work)); }
  std::vector<DispatchWork> held;
};

TEST(OmnisearchField, ASearchQueuedWhenItsTabGoesReachesNothingOfTheTab) {
  ui_widget_app();
  // Nothing listens on the local API's port: the search is refused at once.
  EcapiHttpHandler::shared().setPort(free_tcp_port());
  HeldQueue worker;
  auto *tab = new OmnisearchHost(OmnisearchSeams{&worker, {}});
  QTest::keyClicks(tab->search->searchField(), "Da");
  ASSERT_EQ(worker.held.size(), 2u) << "a search per letter";
  delete tab;
  for (DispatchWork &work : worker.held) work();
  // Their replies come to the main queue and find the field gone.
  QCoreApplication::processEvents();
}

}  // namespace
