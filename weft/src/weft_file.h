// File handles: the Blowfish-CFB64 cipher hooks of reading and writing.
#pragma once
#include "connections.h"

void file_decrypt(connection_t *c, char *buf, int len);  // in place, after a read
void file_encrypt(connection_t *c, char *buf, int len);  // in place, before bytes are written or queued
int file_ssl_set(connection_t *c);                       // cipher on for a file handle; -5 for another kind
