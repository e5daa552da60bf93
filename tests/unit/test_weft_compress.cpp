// Compressed lines and base64.
#include "weft_compress.h"
#include "weft_fixture.h"

#include <cstring>
#include <zlib.h>

namespace {

using Compress = WeftTest;

// The wire form built here independently: raw deflate, sync flush, its empty stored block cut.
std::string cp_line(const std::string &msg) {
  // Window bits of -15 select raw deflate, so no zlib header or checksum enters the line.
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // 64 spare bytes leave room for block headers and the flush marker when the message does not
  // shrink.
  std::vector<unsigned char> out(msg.size() + 64);
  z.next_in = reinterpret_cast<unsigned char *>(const_cast<char *>(msg.data()));
  z.avail_in = static_cast<unsigned>(msg.size());
  z.next_out = out.data();
  z.avail_out = static_cast<unsigned>(out.size());
  deflate(&z, Z_SYNC_FLUSH);
  // A sync flush ends with the bytes 00 00 FF FF. Leaving these 4 out gives the wire form, and the
  // receiver has to manage without them.
  size_t c = out.size() - z.avail_out - 4;
  deflateEnd(&z);
  // Base64 makes 4 characters of 3 bytes, rounded up, plus a NUL. For c = 5 the text needs 8 + 1
  // characters and 5 / 3 * 4 + 8 gives 12.
  std::vector<char> enc(c / 3 * 4 + 8);
  base64_encode(out.data(), static_cast<int>(c), enc.data());
  return std::string("@CP!") + enc.data() + "\r\n";
}

// The stream has no final block, so inflate never reports its end. The result's length is taken
// from the output space used, and text beyond 65536 bytes would be cut.
std::string inflate_all(const std::vector<unsigned char> &raw) {
  z_stream z{};
  inflateInit2(&z, -15);
  std::string out(65536, '\0');
  z.next_in = const_cast<unsigned char *>(raw.data());
  z.avail_in = static_cast<unsigned>(raw.size());
  z.next_out = reinterpret_cast<unsigned char *>(out.data());
  z.avail_out = static_cast<unsigned>(out.size());
  inflate(&z, Z_SYNC_FLUSH);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

// The rows cover both padding lengths, whole groups and bytes that are not text. 00 FF 10 splits
// into the 6-bit values 0, 15, 60 and 16, which gives "AP8Q".
TEST(Base64, EncodeDecodeTable) {
  struct row {
    std::string clear, text;
  };
  const std::vector<row> rows = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\x10", 3), "AP8Q"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.text);
    char enc[32];
    // The encoder has to end its text with a NUL, since the comparison below reads enc as a C
    // string.
    base64_encode(reinterpret_cast<const unsigned char *>(r.clear.data()), static_cast<int>(r.clear.size()), enc);
    EXPECT_STREQ(enc, r.text.c_str());
    unsigned char dec[32];
    int n = base64_decode(r.text.c_str(), dec, static_cast<int>(r.text.size()));
    ASSERT_EQ(n, static_cast<int>(r.clear.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(dec), static_cast<size_t>(n)), r.clear);
  }
}

TEST_F(Compress, DecodeSkipsStopsAndReportsIncomplete) {
  weft_log_rec log;
  unsigned char dec[32];
  // Outside the alphabet is skipped; "=" ends the text.
  EXPECT_EQ(base64_decode("Zm\n9 v*", dec, 8), 3);
  EXPECT_EQ(memcmp(dec, "foo", 3), 0);
  // The text after the padding is a valid group, yet it must not be decoded: one byte comes back,
  // not four.
  EXPECT_EQ(base64_decode("Zg==Zm9v", dec, 8), 1);
  // size bounds the characters read.
  EXPECT_EQ(base64_decode("Zm9vYmFy", dec, 4), 3);
  // Odd characters, early padding and a short size are not errors, so nothing may have been logged
  // up to here.
  EXPECT_EQ(log.text(), "");
  // Three characters carry 18 bits, one character short of a 24-bit group. Without padding that
  // counts as cut text, and the whole call fails although two bytes were complete.
  EXPECT_EQ(base64_decode("Zm9", dec, 3), -1);
  EXPECT_EQ(log.text(), "base64 encoding incomplete: at least 6 bits truncated\n");
  // After "Zm9v" a single character leaves 6 bits, 2 short of a byte, so the padding cannot make
  // it valid.
  EXPECT_EQ(base64_decode("Zm9vZ=", dec, 6), -1);
  // The log still holds the earlier message, hence a search and not an equality.
  EXPECT_NE(log.text().find("base64 encoding incomplete: at least 2 bits missing\n"), std::string::npos);
}

TEST_F(Compress, SendingFollowsTheThreshold) {
  std::string msg;
  for (int i = 0; i < 100; i++) msg += "200- the same reply line again and again\r\n";
  ASSERT_GT(msg.size(), 4000u);
  struct row {
    int level;
    bool compressed;
  };
  // Level 0 turns compression off. The message has 4200 bytes, so a level of 4201 leaves it plain
  // and 64 lets it be compressed.
  for (const row &r : {row{0, false}, row{static_cast<int>(msg.size()) + 1, false}, row{64, true}}) {
    SCOPED_TRACE(r.level);
    weft_compress_level(r.level);
    // compress_out overwrites the buffer with the line and returns its new length, so a fresh copy
    // is needed per row.
    std::vector<char> buf(msg.begin(), msg.end());
    int n = compress_out(nullptr, buf.data(), static_cast<int>(buf.size()));
    std::string out(buf.data(), static_cast<size_t>(n));
    if (!r.compressed) {
      EXPECT_EQ(out, msg);
      continue;
    }
    ASSERT_LT(n, static_cast<int>(msg.size()));
    ASSERT_EQ(out.substr(0, 4), "@CP!");
    ASSERT_EQ(out.substr(out.size() - 2), "\r\n");
    std::vector<unsigned char> raw(out.size());
    // The offset skips "@CP!", and n - 6 leaves out that prefix and the closing CR LF.
    int c = base64_decode(out.c_str() + 4, raw.data(), n - 6);
    ASSERT_GT(c, 4);
    raw.resize(static_cast<size_t>(c));
    // No empty stored block at the end, and the stream holds the whole message.
    EXPECT_NE(memcmp(raw.data() + c - 4, "\0\0\xff\xff", 4), 0);
    EXPECT_EQ(inflate_all(raw), msg);
  }
  // The level is set without a handle and outlasts this test unless it is put back to 0.
  weft_compress_level(0);
}

// A message whose line would not be shorter, or whose stream passes the room, goes out as it is.
TEST_F(Compress, LineNoShorterOrTooBigIsSentPlain) {
  // Level 1 puts even the 8-byte reply over the threshold, so the plain result comes from the
  // length comparison.
  weft_compress_level(1);
  std::string small = "200 OK\r\n";
  std::vector<char> buf(small.begin(), small.end());
  EXPECT_EQ(compress_out(nullptr, buf.data(), static_cast<int>(buf.size())), static_cast<int>(small.size()));
  EXPECT_EQ(std::string(buf.data(), buf.size()), small);
  // Random bytes do not shrink: the line would be longer.
  std::string noise;
  // A fixed seed gives the same bytes on each run. The shift takes higher bits because the low
  // bits of such a generator repeat quickly.
  unsigned v = 12345;
  for (int i = 0; i < 6000; i++) noise += static_cast<char>((v = v * 1103515245 + 12345) >> 16);
  std::vector<char> nb(noise.begin(), noise.end());
  EXPECT_EQ(compress_out(nullptr, nb.data(), static_cast<int>(nb.size())), static_cast<int>(noise.size()));
  EXPECT_EQ(std::string(nb.data(), nb.size()), noise);
  weft_compress_level(0);
}

// A decoded message is framed like ordinary lines of the handle.
TEST_F(Compress, ReceivedTextIsFramedLikeLines) {
  // With 64 bytes of input buffer the run of 100 letters cannot fit, while the 50-letter line can.
  weft_buffersize(64);
  struct row {
    const char *name;
    std::string input;
    std::vector<std::string> lines;
    int too_long;
  };
  // Text that fails base64 decoding, or decodes to nothing, arrives as an ordinary line with its
  // prefix. "QUJD" decodes properly to "ABC" but does not inflate, so that line is dropped and the
  // next one still arrives.
  const std::vector<row> rows = {
      {"two commands", cp_line("USER a\r\nPASS b\r\n"), {"USER a", "PASS b"}, 0},
      {"no line end", cp_line("NOOP"), {"NOOP"}, 0},
      {"nul cuts the line", cp_line(std::string("DELE x\0y\r\n", 10)), {"DELE x"}, 0},
      {"over the buffer", cp_line("NOOP\r\n" + std::string(100, 'A') + "\r\nQUIT\r\n"), {"NOOP", "QUIT"}, 1},
      {"in a row",
       cp_line(std::string(50, 'x') + "\n") + cp_line("0123456789"),
       {std::string(50, 'x'), "0123456789"},
       0},
      {"empty", "@CP!\r\n", {"@CP!"}, 0},
      {"outside the alphabet", "@CP!***\r\n", {"@CP!***"}, 0},
      {"truncated text", "@CP!QUJ\r\n", {"@CP!QUJ"}, 0},
      {"not a deflate stream", "@CP!QUJD\r\nNOOP\r\n", {"NOOP"}, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    weft_rec rec;
    int peer;
    weft_test_pair(&rec, &peer);
    weft_test_write(peer, r.input);
    // Closing the peer gives the run a definite end: by the close event the lines sent before it
    // have been handed over.
    close(peer);
    weft_test_run([&] { return rec.count(WEFT_CONNECTION_CLOSED) > 0; });
    EXPECT_EQ(rec.lines(), r.lines);
    EXPECT_EQ(rec.count(WEFT_LINE_TOO_LONG), r.too_long);
    for (const auto &e : rec.events) {
      if (e.event == WEFT_INPUT) {
        // For the row with a NUL the size must be 6, the length up to the NUL, not the 8
        // characters before the line end.
        EXPECT_EQ(e.size, static_cast<int>(e.text.size()));
      }
    }
    // One more cycle gives a closed handle the chance to be released before rec, which it refers
    // to, goes out of scope.
    weft_poll(0, 0);
  }
}

// More than the inflate buffer holds is refused whole, never delivered cut.
TEST_F(Compress, TextPastTheInflateBufferIsRefused) {
  // The input buffer is made larger than both messages, so the inflate buffer is the limit that
  // decides: 8191 bytes pass and 8192 do not.
  weft_buffersize(16384);
  weft_rec rec;
  int peer;
  weft_test_pair(&rec, &peer);
  keep(peer);
  weft_test_write(peer, cp_line(std::string(8191, 'a')));
  weft_test_write(peer, cp_line(std::string(8192, 'b')));
  weft_test_write(peer, "NEXT\r\n");
  weft_test_run([&] { return rec.lines().size() >= 2; });
  auto lines = rec.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(8191, 'a'));
  EXPECT_EQ(lines[1], "NEXT");
  EXPECT_EQ(rec.count(WEFT_LINE_TOO_LONG), 1);
}

// Base64 text that would decode past the decode buffer is refused, whatever the input buffer.
TEST_F(Compress, Base64PastTheDecodeBufferIsRefused) {
  weft_buffersize(65536);
  weft_rec rec;
  int peer;
  weft_test_pair(&rec, &peer);
  keep(peer);
  // 20000 characters would decode to 20000 / 4 * 3 = 15000 bytes. The line fits the input buffer
  // of 65536, so the refusal comes from decoding, and the next line must survive it.
  weft_test_write(peer, "@CP!" + std::string(20000, 'A') + "\r\nNEXT\r\n");
  weft_test_run([&] { return rec.lines().size() >= 1; });
  EXPECT_EQ(rec.lines(), (std::vector<std::string>{"NEXT"}));
  EXPECT_EQ(rec.count(WEFT_LINE_TOO_LONG), 1);
}

}  // namespace
