#pragma once
// A small window that hosts the search field the way a tab does: the field
// on top, and below it the host's own list that the results lie over.

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "phone/hollin/desktop/app/omnisearch/OmnisearchViewController.h"

class OmnisearchHost : public QWidget, public OmnisearchDelegate {
 public:
  // The seams are the field's own.
  explicit OmnisearchHost(OmnisearchSeams seams = {}) {
    resize(420, 560);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    search = new OmnisearchViewController(this, std::move(seams));
    search->delegate = this;
    column->addWidget(search);
    list = new QLabel(QStringLiteral("The host's own list"), this);
    list->setAlignment(Qt::AlignCenter);
    column->addWidget(list, 1);
  }
  QWidget *omnisearchResultsContainer() override { return list; }
  OmnisearchViewController *search;
  QLabel *list;
};
