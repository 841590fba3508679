#pragma once
// Handlers run at process exit in the order they were registered; a handler
// may register another, which then runs too.

typedef void (*os_exit_handler)(void *argument);

void os_on_exit(os_exit_handler function, void *argument);
