#pragma once
// Every sign-in page, for the page table.

#include "phone/hollin/desktop/app/startup/LoginCodeEntryViewController.h"
#include "phone/hollin/desktop/app/startup/LoginDetailPages.h"
#include "phone/hollin/desktop/app/startup/LoginEmailViewController.h"
#include "phone/hollin/desktop/app/startup/LoginInviteViewController.h"
#include "phone/hollin/desktop/app/startup/LoginPermissionsViewController.h"
