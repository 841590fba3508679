#pragma once
#include <QMessageBox>
#include <QString>
#include "phone/hollin/desktop/app/ecapi/Channel.h"
#include "phone/hollin/desktop/app/contactoptions/Row.h"
