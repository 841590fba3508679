#pragma once
#include "phone/hollin/desktop/app/models/appviews/App.h"
