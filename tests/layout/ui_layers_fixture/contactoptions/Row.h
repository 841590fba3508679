#pragma once
#include <QWidget>
#include "phone/hollin/desktop/app/models/appviews/App.h"
