#pragma once
// Copies of damaged files kept beside them for a later look, named
// "<file>.corrupt-<UTC time to the microsecond>Z" so that they sort by age.

#include <cstddef>

// The name of a new copy of file, not yet taken when this returns 0 (each
// call moves on by a microsecond on a clash). Errors as errno values.
int os_aside_name(const char *file, char *out, size_t size);
// Removes all but the newest kept copies of file; for each copy removed,
// also the names made of it and one of the suffixes (its companions).
// Names that end in one of the suffixes are companions, not copies.
void os_aside_prune(const char *file, size_t kept, const char *const *suffixes, size_t suffix_count);
// Copies file to a new aside name (0600) and prunes to the newest kept;
// the name goes to out. Errors as errno values, out then empty.
int os_aside_copy(const char *file, size_t kept, char *out, size_t size);
