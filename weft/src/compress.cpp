// Compressed lines and base64.
#include "weft_compress.h"
#include "weft_core.h"

#include <cstring>
#include <zlib.h>

namespace {

constexpr int kBufferSize = 8192;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// A sync flush ends with an empty stored block; the wire form leaves it out.
constexpr unsigned char kSyncTail[] = {0x00, 0x00, 0xff, 0xff};

// Shortest line length worth compressing, in bytes, not a zlib level; 0 turns compression off.
int compress_level = 0;
unsigned char deflate_buffer[kBufferSize];
unsigned char decode_buffer[kBufferSize];
char inflate_buffer[kBufferSize + 1];  // one byte more shows a text that does not fit
// Room for the mark, the base64 of a full deflate_buffer, CR LF and a NUL: 4 + 10924 + 3 bytes.
char line_buffer[4 + (kBufferSize + 2) / 3 * 4 + 3];

int alphabet_index(unsigned char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  return -1;
}

}  // namespace

void weft_compress_level(int level) { compress_level = level > 0 ? level : 0; }

// Needs (len + 2) / 3 * 4 + 1 bytes at encoded, the last for the NUL.
void base64_encode(const unsigned char *clear, int len, char *encoded) {
  char *o = encoded;
  int i = 0;
  for (; i + 3 <= len; i += 3) {
    unsigned v = static_cast<unsigned>(clear[i]) << 16 | static_cast<unsigned>(clear[i + 1]) << 8 | clear[i + 2];
    *o++ = kAlphabet[v >> 18 & 63];
    *o++ = kAlphabet[v >> 12 & 63];
    *o++ = kAlphabet[v >> 6 & 63];
    *o++ = kAlphabet[v & 63];
  }
  // One byte left over gives two characters and "==", two bytes give three characters and "=".
  if (len - i > 0) {
    unsigned v = static_cast<unsigned>(clear[i]) << 16;
    if (len - i == 2) v |= static_cast<unsigned>(clear[i + 1]) << 8;
    *o++ = kAlphabet[v >> 18 & 63];
    *o++ = kAlphabet[v >> 12 & 63];
    *o++ = len - i == 2 ? kAlphabet[v >> 6 & 63] : '=';
    *o++ = '=';
  }
  *o = 0;
}

// Returns the number of bytes written, or -1 when the text breaks off inside a group. The size
// limits the characters read, not the bytes written, so the caller must make sure that plain is
// large enough.
int base64_decode(const char *encoded, unsigned char *plain, int size) {
  unsigned v = 0;
  int have = 0, n = 0;
  for (int i = 0; i < size && encoded[i]; i++) {
    auto ch = static_cast<unsigned char>(encoded[i]);
    if (ch == '=') {
      if (have == 1) {
        weft_log_line("base64 encoding incomplete: at least 2 bits missing\n");
        return -1;
      }
      // With two characters v holds 12 bits and the shift is 4; with three it holds 18, so shifts
      // of 10 and 2 give the two bytes.
      if (have >= 2) plain[n++] = static_cast<unsigned char>(v >> (have * 6 - 8));
      if (have == 3) plain[n++] = static_cast<unsigned char>(v >> 2);
      return n;
    }
    int d = alphabet_index(ch);
    // Characters outside the alphabet are skipped, so line ends within the text do no harm.
    if (d < 0) continue;
    v = (v << 6 | static_cast<unsigned>(d)) & 0xffffff;
    if (++have == 4) {
      plain[n++] = static_cast<unsigned char>(v >> 16);
      plain[n++] = static_cast<unsigned char>(v >> 8);
      plain[n++] = static_cast<unsigned char>(v);
      have = 0;
      v = 0;
    }
  }
  if (have > 0) {
    weft_log_line("base64 encoding incomplete: at least %d bits truncated\n", 24 - 6 * have);
    return -1;
  }
  return n;
}

// Replaces the line in buffer and returns its new length; whenever compressing fails or does not
// pay, buffer stays untouched and len comes back.
int compress_out(connection_t *, char *buffer, int len) {
  if (compress_level == 0 || len < compress_level) return len;
  z_stream z{};
  // Negative window bits mean raw deflate without the zlib header and checksum; compress_in has to
  // use the same setting.
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return len;
  int room = weft_buffer_size > 0 && weft_buffer_size < static_cast<unsigned>(kBufferSize)
                 ? static_cast<int>(weft_buffer_size)
                 : kBufferSize;
  z.next_in = reinterpret_cast<unsigned char *>(buffer);
  z.avail_in = static_cast<unsigned>(len);
  z.next_out = deflate_buffer;
  z.avail_out = static_cast<unsigned>(room);
  int r = deflate(&z, Z_SYNC_FLUSH);
  if (r != Z_OK && r != Z_BUF_ERROR) weft_log_line("Deflate not OK\n");
  // Fitted only when all input was taken and the flush completed with room to spare.
  bool fitted = z.avail_in == 0 && z.avail_out > 0;
  int c = room - static_cast<int>(z.avail_out);
  deflateEnd(&z);
  if (!fitted || c < 4 || memcmp(deflate_buffer + c - 4, kSyncTail, 4) != 0) return len;
  c -= 4;
  // The whole line, CR LF included, must be shorter than the message.
  int line_len = 4 + (c + 2) / 3 * 4 + 2;
  // With c = 10 the line takes 4 + 16 + 2 = 22 bytes, so only an original of 23 or more is
  // replaced. This also ensures that the copy back fits into buffer.
  if (line_len >= len) return len;
  memcpy(line_buffer, "@CP!", 4);
  base64_encode(deflate_buffer, c, line_buffer + 4);
  // The CR overwrites the NUL that base64_encode left.
  memcpy(line_buffer + line_len - 2, "\r\n", 2);
  memcpy(buffer, line_buffer, static_cast<size_t>(line_len));
  return line_len;
}

// Sets out and out_len only with COMPRESS_TEXT; the text lies in the shared inflate_buffer and
// lasts until the next call that inflates.
compress_result compress_in(const char *line, int len, const char **out, int *out_len) {
  const char *text = line + 4;
  int chars = len - 4;
  // The decoder stops at its buffer: a text that would pass it is refused whole.
  int counted = 0;
  for (int i = 0; i < chars && text[i] && text[i] != '='; i++)
    if (alphabet_index(static_cast<unsigned char>(text[i])) >= 0) counted++;
  // Rounds up to whole groups: 10920 characters give 8190 bytes and pass, 10921 count as 8193 and
  // are refused.
  if ((counted + 3) / 4 * 3 > kBufferSize) return COMPRESS_TOO_LONG;
  int n = base64_decode(text, decode_buffer, chars);
  if (n <= 0) return COMPRESS_PLAIN;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return COMPRESS_PLAIN;
  z.next_in = decode_buffer;
  z.avail_in = static_cast<unsigned>(n);
  z.next_out = reinterpret_cast<unsigned char *>(inflate_buffer);
  z.avail_out = kBufferSize;
  // The sender ends with a sync flush and no final block, so Z_STREAM_END need not come.
  int r = inflate(&z, Z_SYNC_FLUSH);
  if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) weft_log_line("Inflate not OK\n");
  int got = kBufferSize - static_cast<int>(z.avail_out);
  inflateEnd(&z);
  // A full buffer may hold a text that was cut off, so 8191 bytes is the longest accepted.
  if (got > kBufferSize - 1) return COMPRESS_TOO_LONG;
  inflate_buffer[got] = 0;
  *out = inflate_buffer;
  *out_len = got;
  return COMPRESS_TEXT;
}
