// The stored-record codec: byte order, widths, signs and text fields.
#include "le.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

TEST(LittleEndian, EachWidthWritesItsBytesLowFirstAndReadsThemBack) {
  // The widest cases write 8 bytes, so 10 leave room for the guard byte read at b[want.size()],
  // which is b[8] for u64 and s64.
  unsigned char b[10];
  struct {
    const char *what;
    void (*put)(unsigned char *);
    bytes want;
    bool (*back)(const unsigned char *);
  } cases[] = {
      {"u16",
       [](unsigned char *p) { le_put_u16(p, 0xA1B2); },
       {0xB2, 0xA1},
       [](const unsigned char *p) { return le_get_u16(p) == 0xA1B2; }},
      {"u32",
       [](unsigned char *p) { le_put_u32(p, 0x01020304u); },
       {4, 3, 2, 1},
       [](const unsigned char *p) { return le_get_u32(p) == 0x01020304u; }},
      {"s32",
       [](unsigned char *p) { le_put_s32(p, -2); },
       {0xFE, 0xFF, 0xFF, 0xFF},
       [](const unsigned char *p) { return le_get_s32(p) == -2; }},
      {"u64",
       [](unsigned char *p) { le_put_u64(p, 0x8070605040302010ull); },
       {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80},
       [](const unsigned char *p) { return le_get_u64(p) == 0x8070605040302010ull; }},
      {"s64",
       [](unsigned char *p) { le_put_s64(p, -0x100000001ll); },
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF},
       [](const unsigned char *p) { return le_get_s64(p) == -0x100000001ll; }},
  };
  for (const auto &c : cases) {
    // Refilled for each case so that bytes left by the case before cannot pass for fresh ones. No
    // expected value contains 0xEE.
    memset(b, 0xEE, sizeof b);
    c.put(b);
    EXPECT_EQ(bytes(b, b + c.want.size()), c.want) << c.what;
    EXPECT_EQ(b[c.want.size()], 0xEE) << c.what << ": wrote past its width";
    EXPECT_TRUE(c.back(b)) << c.what;
  }
  // With every bit set the unsigned read must stay positive. The signed read below has 0x7F as its
  // top byte, so the sign bit is clear and the result is the largest s32.
  EXPECT_EQ(le_get_u32(reinterpret_cast<const unsigned char *>("\xFF\xFF\xFF\xFF")), 0xFFFFFFFFu);
  EXPECT_EQ(le_get_s32(reinterpret_cast<const unsigned char *>("\xFF\xFF\xFF\x7F")), 0x7FFFFFFF);
}

TEST(LittleEndian, TextFieldIsCopiedWholeAndTerminatedOnTheWayIn) {
  unsigned char field[6];
  // The length comes from sizeof, not from a terminator, so the bytes behind the embedded zero are
  // stored too.
  le_put_text(field, "ab\0cde", sizeof field);
  EXPECT_EQ(bytes(field, field + 6), (bytes{'a', 'b', 0, 'c', 'd', 'e'}));

  const unsigned char full[6] = {'x', 'x', 'x', 'x', 'x', 'x'};  // no terminator stored
  char out[6];
  // All 6 bytes are copied and then index 4 is zeroed: out becomes four x, a zero and the last x.
  le_get_text(out, full, sizeof out, 4);
  EXPECT_STREQ(out, "xxxx");
  EXPECT_EQ(out[5], 'x');
}

}  // namespace
