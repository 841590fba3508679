#pragma once
// Ending the core while its other threads still run. exit() would run
// static destructors under those threads' feet; this runs the runtime's
// exit handlers (and the exit log line), then leaves with _exit.

// Call first in main, before anything registers an exit handler of its own.
void core_exit_install();
[[noreturn]] void core_exit(int code);
