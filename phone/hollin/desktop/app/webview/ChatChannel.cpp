#include "phone/hollin/desktop/app/webview/ChatChannel.h"
