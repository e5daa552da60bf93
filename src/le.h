// Little-endian fields of the stored records: the one codec every record layout is written and read with.
// The functions never fail; p points at the field inside a record buffer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

template <class T>
void le_put(unsigned char *p, T v) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(v);
  for (size_t i = 0; i < sizeof(T); i++) p[i] = static_cast<unsigned char>(u >> (8 * i));
}

template <class T>
T le_get(const unsigned char *p) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  U u = 0;
  for (size_t i = 0; i < sizeof(T); i++) u |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
  return static_cast<T>(u);
}

inline void le_put_u16(unsigned char *p, uint16_t v) { le_put(p, v); }
inline void le_put_u32(unsigned char *p, uint32_t v) { le_put(p, v); }
inline void le_put_u64(unsigned char *p, uint64_t v) { le_put(p, v); }
inline void le_put_s32(unsigned char *p, int32_t v) { le_put(p, v); }
inline void le_put_s64(unsigned char *p, int64_t v) { le_put(p, v); }
inline uint16_t le_get_u16(const unsigned char *p) { return le_get<uint16_t>(p); }
inline uint32_t le_get_u32(const unsigned char *p) { return le_get<uint32_t>(p); }
inline uint64_t le_get_u64(const unsigned char *p) { return le_get<uint64_t>(p); }
inline int32_t le_get_s32(const unsigned char *p) { return le_get<int32_t>(p); }
inline int64_t le_get_s64(const unsigned char *p) { return le_get<int64_t>(p); }

// A fixed text field: size bytes as they stand in the record.
inline void le_put_text(unsigned char *p, const void *text, size_t size) { memcpy(p, text, size); }

// A fixed text field read back: size bytes, with a terminator forced at nul_at (below size),
// so a damaged record never gives an unterminated text.
inline void le_get_text(char *dst, const unsigned char *p, size_t size, size_t nul_at) {
  memcpy(dst, p, size);
  dst[nul_at] = 0;
}
