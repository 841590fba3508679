#pragma once
// The contacts cache that the local API starts and clears.

bool action_contacts_create_cache();
void action_contacts_clear_cache(bool connection_lost);
