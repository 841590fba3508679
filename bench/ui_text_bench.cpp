// The user interface's texts beside their plain peers: a table lookup beside
// a QHash lookup of the same key, a two-argument format beside QString::arg,
// and the day headers of 1,000 chat-list rows with the day limits taken once.

#include <benchmark/benchmark.h>

#include <QLocale>

#include "phone/hollin/desktop/app/helpers/DayHeaders.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"

namespace {

void setUp() {
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  l10n::tables();
}

void BM_l10n_localized(benchmark::State &s) {
  setUp();
  const QString key = QStringLiteral("call_failed_remote_disconnected");
  for (auto _ : s) benchmark::DoNotOptimize(l10n::localized(key));
}
BENCHMARK(BM_l10n_localized);

void BM_qhash_lookup(benchmark::State &s) {
  setUp();
  QHash<QString, QString> table = *l10n::tables().base;
  const QString key = QStringLiteral("call_failed_remote_disconnected");
  for (auto _ : s) benchmark::DoNotOptimize(table.value(key));
}
BENCHMARK(BM_qhash_lookup);

void BM_l10n_format_two(benchmark::State &s) {
  setUp();
  const QString format = QStringLiteral("Started %@ – ends %@");
  const L10nArgs args{QStringLiteral("2:00 PM"), QStringLiteral("3:30 PM")};
  for (auto _ : s) benchmark::DoNotOptimize(l10n::format(format, args));
}
BENCHMARK(BM_l10n_format_two);

void BM_qstring_arg_two(benchmark::State &s) {
  setUp();
  const QString format = QStringLiteral("Started %1 – ends %2");
  const QString a = QStringLiteral("2:00 PM"), b = QStringLiteral("3:30 PM");
  for (auto _ : s) benchmark::DoNotOptimize(format.arg(a, b));
}
BENCHMARK(BM_qstring_arg_two);

void BM_day_headers_1000_rows(benchmark::State &s) {
  setUp();
  // Rows every 3 hours back from now: headers for today, weekdays and dates.
  QDateTime now = QDateTime::currentDateTime();
  std::vector<QDateTime> rows;
  for (int i = 0; i < 1000; i++) rows.push_back(now.addSecs(-3 * 3600LL * i));
  for (auto _ : s) {
    DayHeaders headers(now);
    std::optional<QDateTime> previous;
    size_t shown = 0;
    for (const QDateTime &row : rows) {
      shown += headers.header(row, previous).has_value();
      previous = row;
    }
    benchmark::DoNotOptimize(shown);
  }
}
BENCHMARK(BM_day_headers_1000_rows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
