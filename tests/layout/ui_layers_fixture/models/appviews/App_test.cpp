#include <QWidget>
#include "phone/hollin/desktop/app/contactoptions/Row.h"
