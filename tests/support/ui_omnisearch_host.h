#pragma once
// A small window that hosts the search field the way a tab does: the field
// on top, and below it the list that the results lie over.

#include <QVBoxLayout>
#include <QWidget>

#include "phone/hollin/desktop/app/omnisearch/OmnisearchViewController.h"

class OmnisearchHost : public QWidget, public OmnisearchDelegate {
 public:
  // The seams are the field's own.
  explicit OmnisearchHost(OmnisearchSeams seams = {}) {
    resize(420, 480);
    auto *column = new QVBoxLayout(this);
    search = new OmnisearchViewController(this, std::move(seams));
    search->delegate = this;
    column->addWidget(search);
    list = new QWidget(this);
    column->addWidget(list, 1);
  }
  QWidget *omnisearchResultsContainer() override { return list; }
  OmnisearchViewController *search;
  QWidget *list;
};
