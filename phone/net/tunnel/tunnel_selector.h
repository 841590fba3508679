#pragma once
// Which transport the STBC tunnel tries, in the configured order, and the
// moves to the next one when a transport fails.

#include "phone/net/tunnel/tunnel_transport.h"

enum transport_select_reason {
  TRANSPORT_SELECT_FIRST = 0,
  TRANSPORT_SELECT_NEXT = 1,
  TRANSPORT_SELECT_RETRY = 2,
};

// Cuts an order to its first 8 entries and to the first occurrence of each
// transport, so that selection can neither come back to the transport in
// use nor cycle.
void tunnel_selector_normalise(tunnel_selector *selector);
tunnel_transport_type tunnel_selector_next(const tunnel_selector *selector, int reason, uint32_t current);
const tunnel_port_setting *tunnel_selector_ports(const tunnel_selector *selector, uint32_t type);

// Closes the current transport and opens the selected one (engine, Tunnel
// thread, send lock held); false, after reporting the failure, when none
// could be opened.
bool init_transport(int reason);
// After repeated handshake resets: drop a dodgy UDP port or move on.
bool tunnel_selector_after_resets();
