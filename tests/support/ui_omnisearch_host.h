#pragma once
// A small window that hosts the search field the way a tab does: the field
// on top, and below it the list that the results lie over.

#include <QVBoxLayout>
#include <QWidget>

#include "phone/hollin/desktop/app/omnisearch/OmnisearchViewController.h"

class OmnisearchHost : public QWidget, public OmnisearchDelegate {
 public:
  // `worker` runs the searches, as the field's own constructor takes it.
  explicit OmnisearchHost(DispatchQueue *worker = nullptr) {
    resize(420, 480);
    auto *column = new QVBoxLayout(this);
    search = new OmnisearchViewController(this, worker);
    search->delegate = this;
    column->addWidget(search);
    list = new QWidget(this);
    column->addWidget(list, 1);
  }
  QWidget *omnisearchResultsContainer() override { return list; }
  OmnisearchViewController *search;
  QWidget *list;
};
