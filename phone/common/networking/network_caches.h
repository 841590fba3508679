#pragma once
// The network stack's two caches: the user-space stack's (fast-open cookies
// and segment sizes), kept across runs in the settings store's table
// "qzinki_cache", and the TLS sessions, kept in memory only so that no
// session secret ever reaches the disk.

// On the phone loop: creates both caches, hands them to the network stack
// and reads the stored entries back; loaded() runs on the phone loop once
// both are ready. Without a settings store the stack's cache starts empty.
void network_caches_create(void (*loaded)());
// Whether both caches are ready, with the entries each one started with.
bool network_caches_loaded(int *qzinki_entries, int *tls_entries);
