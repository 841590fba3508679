#pragma once
// Which requests the local API serves: those of native clients (the user
// interface, curl), which name no web origin, and of the origins the user
// allowed. A browser marks what a page of another site makes it send
// (Sec-Fetch-Site, Origin, Referer); such a request is refused, even one
// that carries no Origin, like an image or a form a page embeds.

// What a connection reached: the local address as text and its port, and the
// allowed web origins (a comma-separated list of "scheme://host[:port]").
struct http_site {
  const char *local_address;
  int local_port;
  const char *allowed_origins;
};

// Why a request with these headers (each null when absent) is refused, as a
// short text for the log, or null when it may be served.
const char *http_site_refusal(const http_site *site, const char *host, const char *origin, const char *referer,
                              const char *fetch_site);
