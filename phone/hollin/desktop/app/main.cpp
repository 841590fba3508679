// quorvane-u, the user interface.
#include "phone/hollin/desktop/app/shell/AppShell.h"

int main(int argc, char **argv) { return runApplication(argc, argv); }
