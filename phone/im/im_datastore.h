#pragma once
// The message store's worker as messaging reaches it.

#include "phone/datastore/datastore_worker.h"

// The phone model's worker; null before the model is made.
datastore_worker *im_datastore_worker_get();
