// Linked into a core of its own: the Audio component's echo control is the
// pass-through canceller, so that what a call carries is measured without
// the suppression and gain control of the real one.
#include "base/qzc/os/initdata.h"

extern const char *audio_econ_name;

QZ_INITDATA(callaudio_pass_through_canceller) { audio_econ_name = "trivial"; }
