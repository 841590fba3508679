#pragma once
// What provisioning calls of the connection controller, the invitations and
// the upgrade controller, by the names those modules give them.

#include "phone/common/controller/controller_connection.h"
#include "phone/common/controller/controller_invites.h"
#include "phone/common/upgrade/controller_upgrade.h"
