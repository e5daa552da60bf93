// RFC 1413 ident client.
#pragma once

void ident_init();     // prepares the ident client
void ident_timeout();  // gives up at most one query that waited more than 10 seconds
