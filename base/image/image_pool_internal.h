#pragma once
// The pool's side of lazy carving.

#include "base/image/image_pool.h"

// The next picture of the pool's reserve, placed but not yet in the pool;
// null once the reserve is spent. Called with the pool's condition held.
image_pool_entry_t *image_pool_carve_reserved(image_pool_t *pool);
// Adds a placed entry to the pool, free. Called with the pool's condition held.
void image_pool_link_locked(image_pool_t *pool, image_pool_entry_t *entry);
