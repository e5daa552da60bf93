// Compressed lines ("@CP!" + base64 of a raw deflate stream) and the base64 codec.
#pragma once
#include "connections.h"

// Messages of at least level bytes are sent compressed when that makes them shorter; 0 never.
void weft_compress_level(int level);

// Writes the base64 text of len bytes and a NUL into encoded (4 * ceil(len / 3) + 1 bytes).
void base64_encode(const unsigned char *clear, int len, char *encoded);
// Decodes up to size characters of encoded into plain; the byte count, or -1 when incomplete.
// plain needs room for size * 3 / 4 bytes.
int base64_decode(const char *encoded, unsigned char *plain, int size);

// The new length of the message in buffer; rewritten in place only when the line is shorter.
int compress_out(connection_t *c, char *buffer, int len);

enum compress_result { COMPRESS_PLAIN, COMPRESS_TEXT, COMPRESS_TOO_LONG };
// A line beginning with "@CP!": COMPRESS_TEXT and the inflated text in *out (valid until the
// next call), COMPRESS_PLAIN to deliver the line as it stands, COMPRESS_TOO_LONG when the
// text would pass the inflate buffer.
compress_result compress_in(const char *line, int len, const char **out, int *out_len);
