#pragma once
// Ending the core while its other threads still run. exit() would run
// static destructors under those threads' feet; this runs the runtime's
// exit handlers (and the exit log line), then leaves with _exit.

// The exit code of a core whose command line was refused (the reason is on
// standard error).
constexpr int CORE_EXIT_COMMAND_LINE = 2;

// Call first in main, before anything registers an exit handler of its own.
void core_exit_install();
[[noreturn]] void core_exit(int code);

// SIGINT and SIGTERM are noted from the first instruction of main on, not
// acted upon in the handler: start-up reads them between its steps (and
// inside the long ones) and the phone loop at each step, so that a stop
// asked for while the core starts ends it in order instead of after the
// supervisor's grace. SIG_DFL gives them back their default action.
void core_catch_stop_signals();
void core_default_stop_signals();
// The stop signal noted and not yet taken; 0 when none came.
int core_stop_signal();
int core_take_stop_signal();
