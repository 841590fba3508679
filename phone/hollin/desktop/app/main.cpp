// quorvane-u, the user interface.
#include "phone/hollin/desktop/app/shell/AppShell.h"

// Sanitised builds only: the web engine's own code frees objects with a
// sized delete of a base type and keeps allocations in its threads to the
// end, which the sanitizer would report as our faults.
extern "C" const char *__asan_default_options() { return "new_delete_type_mismatch=0:detect_leaks=0"; }

int main(int argc, char **argv) { return runApplication(argc, argv); }
