#pragma once
// The one object the chat page sees through the web channel. The page posts
// objects to it; the application's calls and answers reach the page as
// signals carrying JSON data, never as script text.

#include <QJsonArray>
#include <QJsonValue>
#include <QObject>
#include <QString>

class ChatChannel : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  Q_INVOKABLE void post(const QJsonValue &message) { emit posted(message); }

 signals:
  // A push into the page: the page function's name and its arguments.
  void pageCall(const QString &function, const QJsonArray &arguments);
  // A promise's answer: a JSON text, or an error text for a rejection.
  void settled(const QString &promiseId, const QString &resultJson, const QString &error);
  void posted(const QJsonValue &message);
};
