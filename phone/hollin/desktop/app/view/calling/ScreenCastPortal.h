#pragma once
// The desktop portal's screen cast for Wayland sessions, over the session
// bus: CreateSession, SelectSources (a monitor or a window, the pointer in
// the picture, kept for this run), Start, then OpenPipeWireRemote. The
// portal shows its own chooser; the result is a PipeWire node and a
// descriptor connected to the daemon that serves it. The restore token
// lives in this process's memory only, so a second share in the same run
// needs no new choice and nothing of it reaches a file.

#include <QDBusPendingCallWatcher>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>
#include <cstdint>

class ScreenCastPortal : public QObject {
  Q_OBJECT
 public:
  // Why a share did not start, as the user is told it; the portal's own
  // words go to the log.
  enum class Failure { noAnswer, cancelled, refused, unavailable, noStream };
  Q_ENUM(Failure)

  explicit ScreenCastPortal(QObject *parent = nullptr);
  ~ScreenCastPortal() override;
  // Starts the exchange; one of the signals follows, once.
  void start();
  bool busy() const { return step_ != Step::idle; }

 signals:
  // fd is the caller's to keep or close.
  void started(uint32_t node, int fd);
  void failed(ScreenCastPortal::Failure why);

 private slots:
  void onResponse(uint response, const QVariantMap &results);

 private:
  enum class Step { idle, createSession, selectSources, start, openRemote };
  void call(Step step, const QString &method, const QList<QVariant> &args);
  void awaitResponse(Step step, const QString &token);
  void fail(Failure why, const QString &detail);
  void stopListening();
  QString nextToken();

  Step step_ = Step::idle;
  QString session_;
  QString requestPath_;
  QTimer limit_;
};
