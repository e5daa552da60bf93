// RFC 1413 ident client. No query is made until the session layer asks for one.
#include "ident.h"

void ident_init() {}
void ident_timeout() {}
