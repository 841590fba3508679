#pragma once
// The launcher `quorvane-launch`: runs the supervisor of the downloaded build
// that the boot hint names, or else the installed one beside itself, and
// starts itself again after a restart request (exit code 42).

#include <cstddef>

// Where a downloaded build keeps its supervisor, inside its chunk folder.
inline constexpr const char launch_chunk_supervisor[] = "bin/quorvane";

// The chunk number of a valid boot hint, or -1 (after saying why).
int firmware_read_boot_hint();

// The supervisor to run, into out, with the number of the downloaded build
// it belongs to (-1: the installed one); false when there is none.
bool find_phone_executable(char *out, size_t size, int *chunk);
// The installed supervisor beside the launcher.
bool find_installed_executable(char *out, size_t size);

// Downloaded build n could not run: it is remembered as refused, so the core
// does not fetch it again, and the boot hint goes, so the installed build
// runs from now on.
void launch_refuse_build(int n);

// The launcher's own executable, into out (aborts when it does not fit).
void launch_own_executable(char *out, size_t size);
