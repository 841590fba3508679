#include "phone/im/im_datastore.h"

#include "phone/common/model/model.h"

datastore_worker *im_datastore_worker_get() { return model_get_datastore(); }
