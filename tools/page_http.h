// The page's HTTP server: the library's routing and replies, with the
// connections served by the page's own loop (page_connection.cpp).
#pragma once

#include "zorvik_tools.h"

#include <httplib.h>

// A server whose connections have the page's limits: one deadline for all
// of a request's bytes, a cap on the connections of one peer address, and
// replies sent without waiting for the peer's acknowledgement of the last.
httplib::Server *page_http_new(void);
