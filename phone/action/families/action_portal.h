#pragma once
// The service's web pages: the conference page's address rewritten for
// another page.

#include <cstddef>

// The address of the page named `page` made from the conferences URL: its
// last path segment is the Base64 of a JSON object whose "page" member is
// replaced. False, with a warning logged, when the URL does not have that form.
bool make_page_uri(const char *url, const char *page, char *out, size_t size);
