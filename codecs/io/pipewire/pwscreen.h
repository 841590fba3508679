#pragma once
// The screen back end "pwscreen" takes its source as "pipewire" (a node id,
// "0x" and 1 to 8 hexadecimal digits) and reads the node's pictures over
// the connection handed in with pwscreen_set_remote, else over the user's
// own PipeWire daemon.

#include <cstddef>

// Exactly "pipewire=0x<hex>".
bool pwscreen_source_text_valid(const char *text);
// Takes ownership of a descriptor connected to a PipeWire daemon (a
// portal's remote); every later open connects through a duplicate of it.
// -1 drops it, so that opens use the user's daemon again.
void pwscreen_set_remote(int fd);
