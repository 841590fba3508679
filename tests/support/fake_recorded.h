#pragma once
// What the recording fake of the local API has heard, waited for: the
// Python expression over each record (see FakeLocalApi::recorded), once at
// least `count` records answer it or the test limit passes, with the JSON
// quotes of text answers taken off. The event loop turns meanwhile, so
// work that hops through the main queue gets there.

#include <QCoreApplication>
#include <string>
#include <vector>

#include "tests/support/fake_local_api.h"
#include "tests/support/wait.h"

inline std::vector<std::string> fake_recorded_texts(const FakeLocalApi &fake, size_t count, const std::string &what) {
  std::vector<std::string> out;
  wait_until(
      [&] {
        if (QCoreApplication::instance()) QCoreApplication::processEvents();
        out = fake.recorded("(" + what + ") if r['json'] else None");
        return out.size() >= count;
      },
      test_wait_limit, std::chrono::milliseconds(20));
  for (std::string &text : out)
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  return out;
}
