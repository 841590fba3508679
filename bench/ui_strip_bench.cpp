// The message strip's costs beside their plain peers: one keystroke into
// a shown entry holding 4,000 scalars (the whole text-change handler: cut,
// word limit, saved text, growth), timed on the GUI thread with
// QElapsedTimer, beside the same keystroke into a shown bare QTextEdit of
// the same size (both lay the changed paragraph out again), with a draft
// of one unbroken word (/0) and of words in paragraphs of 400 (/1); the
// header-only size of a 24-megapixel JPEG beside QImageReader's; and its scaled thumbnail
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
#include "phone/hollin/desktop/app/messageentry/MessageEntryController.h"
#include "phone/hollin/desktop/app/messageentry/MessageEntryTextView.h"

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

// 3,999 characters: one word, or words and spaces in ten paragraphs.
QString draft(int64_t kind) {
  if (kind == 0) return QString(3999, 'a');
  QString words = QString("typing a long message ").repeated(200).left(3999);
  for (int i = 399; i < words.size(); i += 400) words[i] = '\n';
  return words;
}

void shown(QWidget &widget) {
  widget.show();
  for (int i = 0; i < 20; i++) QCoreApplication::processEvents();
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
  field->setPlainText(draft(s.range(0)));
  // Shown, as a user types into it: a hidden field has no width to lay
  // its text out at, and Qt skips the layout the peer would pay for.
  shown(entry);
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
BENCHMARK(BM_entry_keystroke_at_4000)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_qtextedit_keystroke_at_4000(benchmark::State &s) {
  app();
  QTextEdit field;
  field.resize(480, 120);
  field.setPlainText(draft(s.range(0)));
  shown(field);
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
BENCHMARK(BM_qtextedit_keystroke_at_4000)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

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
