// The message strip's costs beside their plain peers: one keystroke into
// an entry holding 4,000 scalars (the whole text-change handler: cut, word
// limit, saved text, growth), timed on the GUI thread with QElapsedTimer,
// beside the same keystroke into a bare QTextEdit; the header-only size of
// a 24-megapixel JPEG beside QImageReader's; and its scaled thumbnail
// decode (what runs off the GUI thread) beside a full decode.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QImageReader>
#include <QTextEdit>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/images/BoundedImageReader.h"
#include "phone/hollin/desktop/app/message_entry/MessageEntryController.h"
#include "phone/hollin/desktop/app/message_entry/MessageEntryTextView.h"

namespace {

QApplication &app() {
  static int argc = 1;
  static char name[] = "ui_strip_bench";
  static char *argv[] = {name, nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static QApplication *a = new QApplication(argc, argv);
  return *a;
}

// A 6000 x 4000 photograph-like JPEG, made once.
const QString &bigJpeg() {
  static const QString path = [] {
    QString p = QDir::tempPath() + "/ui_strip_bench_24mp.jpg";
    QImage image(6000, 4000, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); y++) {
      auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
      for (int x = 0; x < image.width(); x++) line[x] = qRgb((x * 7 + y) & 255, (y * 3) & 255, (x ^ y) & 255);
    }
    image.save(p, "JPEG", 85);
    return p;
  }();
  return path;
}

void BM_entry_keystroke_at_4000(benchmark::State &s) {
  app();
  // No core: the typing notices fail on the strip's own queue, off this thread.
  EcapiHttpHandler::shared().setPort(1);
  auto model = ChatModel::create("9");
  IMDetail d;
  d.memberFlags = MessageEntryViewModel::memberActive;
  d.permittedActions = MessageEntryViewModel::mayMessage;
  model->detail = d;
  auto vm = std::make_shared<MessageEntryViewModel>(model);
  MessageEntryController entry;
  entry.resize(480, 120);
  entry.setViewModel(vm);
  QTextEdit *field = entry.messageEntryField();
  field->setPlainText(QString(3999, 'a'));
  for (auto _ : s) {
    QElapsedTimer t;
    t.start();
    field->insertPlainText("b");  // the text change runs the handler
    s.SetIterationTime(static_cast<double>(t.nsecsElapsed()) / 1e9);
    s.PauseTiming();
    field->textCursor().deletePreviousChar();
    s.ResumeTiming();
  }
}
BENCHMARK(BM_entry_keystroke_at_4000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_qtextedit_keystroke_at_4000(benchmark::State &s) {
  app();
  QTextEdit field;
  field.resize(480, 120);
  field.setPlainText(QString(3999, 'a'));
  for (auto _ : s) {
    QElapsedTimer t;
    t.start();
    field.insertPlainText("b");
    s.SetIterationTime(static_cast<double>(t.nsecsElapsed()) / 1e9);
    s.PauseTiming();
    field.textCursor().deletePreviousChar();
    s.ResumeTiming();
  }
}
BENCHMARK(BM_qtextedit_keystroke_at_4000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_jpeg_24mp_header_size(benchmark::State &s) {
  const QString &path = bigJpeg();
  for (auto _ : s) benchmark::DoNotOptimize(BoundedImageReader::pixelSize(path, 256ll << 20));
}
BENCHMARK(BM_jpeg_24mp_header_size)->Unit(benchmark::kMillisecond);

void BM_qimagereader_24mp_size(benchmark::State &s) {
  const QString &path = bigJpeg();
  for (auto _ : s) benchmark::DoNotOptimize(QImageReader(path).size());
}
BENCHMARK(BM_qimagereader_24mp_size)->Unit(benchmark::kMillisecond);

void BM_jpeg_24mp_thumbnail_decode(benchmark::State &s) {
  const QString &path = bigJpeg();
  for (auto _ : s) benchmark::DoNotOptimize(BoundedImageReader::read(path, {256ll << 20, 480}));
}
BENCHMARK(BM_jpeg_24mp_thumbnail_decode)->Unit(benchmark::kMillisecond);

void BM_jpeg_24mp_full_decode(benchmark::State &s) {
  const QString &path = bigJpeg();
  for (auto _ : s) benchmark::DoNotOptimize(QImage(path));
}
BENCHMARK(BM_jpeg_24mp_full_decode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
