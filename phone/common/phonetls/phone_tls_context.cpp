#include "phone/common/phonetls/phone_tls_context.h"

// Stand-in until this module is built: the verifying context on the
// system's trust store.
qz_tls_context *phone_tls_context() { return qz_tls_system(); }
