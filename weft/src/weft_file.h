// File cipher hooks of reading and writing; trivial until the file module lands.
#pragma once
#include "connections.h"

inline void file_decrypt(connection_t *, char *, int) {}  // in place, after a read
inline void file_encrypt(connection_t *, char *, int) {}  // in place, before bytes are written or queued
