#pragma once
// The supervisor `quorvane`: one instance per user, the core and the user
// interface started from its own folder, their output logged, SIGINT and
// SIGTERM forwarded, and both stopped together with the first one's exit code.

#include <sys/types.h>

struct qzloop;

// The folder of the supervisor's executable, with its trailing "/".
extern char hum_folder[4096];

// The supervisor's one event loop, run on the main thread.
extern qzloop *hum_loop;

// Process ids of the core (0) and the user interface (1); 0 before the fork.
extern pid_t hum_children[2];

// Takes the per-user lock, or hands over to the running instance (and the
// dial URL among the arguments) and ends.
void check_for_existing_quorvane(int argc, char **argv);

// The supervisor's arguments split between the children: the first dial URL
// ("quorvane:" or "hollin:", unless it is the value of --dial-uri) goes to
// the user interface, with the first port of the core's --control-ports;
// every other word goes to the core, in order.
constexpr int HUM_MAX_CORE_ARGS = 64;
struct hum_arguments {
  const char *core[HUM_MAX_CORE_ARGS];
  size_t core_count;  // may exceed HUM_MAX_CORE_ARGS: the rest were dropped
  const char *dial_url;
  char control_port[8];  // empty when none was given
};
void hum_split_arguments(int argc, char **argv, hum_arguments *out);

// Standard input from /dev/null, standard output and error into two pipes
// that the loop reads.
void forward_stdio();
// Logs what is waiting in one pipe, one line per read of at most 255 bytes.
void stdio_readable(int fd);
// Logs what the children wrote last, before the supervisor ends.
void hum_drain_output();
// The write end of the core's own standard-error pipe, logged like the
// others; the core's first output is kept as well.
int hum_core_stderr();
// Writes the core's first output to standard error as the supervisor found
// it: the reason of a refused command line belongs on the terminal.
void hum_tell_terminal_what_the_core_said();

// SIGINT, SIGTERM, SIGHUP and SIGCHLD are blocked and read from a descriptor that
// the loop watches (returned), so their work runs in the loop, never inside
// a handler.
int forward_signals();
// Registers a descriptor with the loop for reading.
void waiter_add(int fd, void (*readable)(int fd));
// Handles the signals waiting on fd; a SIGCHLD ends the process.
void signals_readable(int fd);

// Set once a stop signal has been passed on to the children.
extern bool hum_stop_forwarded;
// The first child to end ended with status: a downloaded build's child that
// died (not asked to stop or restart) is counted in the crash history,
// unless the core's own crash report counts it.
void hum_count_child_end(pid_t pid, int status);

// Forks the core and then the user interface.
void start_children(int argc, char **argv);
// A child has ended: reaps it, stops the other one and exits.
[[noreturn]] void chld_readable();
