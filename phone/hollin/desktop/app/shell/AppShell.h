#pragma once
// The user interface's start and end: the display check, the log, the
// core's port, the event loop; SIGINT and SIGTERM end it with status 0.

// The program's exit status.
int runApplication(int argc, char **argv);
