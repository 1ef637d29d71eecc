/* Little-endian integers in byte buffers: every record, stream and
 * message the system shares stores its integers little-endian and
 * unaligned, and these are the one way to read and write them. p need have
 * no alignment; the bytes are taken one by one, so the result is the same
 * on any host (compilers make each a single load or store where the
 * machine allows it). For C and C++ alike. */
#ifndef KVTCODING_H
#define KVTCODING_H

#include <stdint.h>

static inline uint16_t GetLe16(const unsigned char *p) { return (uint16_t)(p[0] | p[1] << 8); }

static inline uint32_t GetLe32(const unsigned char *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static inline uint64_t GetLe64(const unsigned char *p) { return (uint64_t)GetLe32(p) | (uint64_t)GetLe32(p + 4) << 32; }

static inline void PutLe16(unsigned char *p, uint16_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
}

static inline void PutLe32(unsigned char *p, uint32_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
  p[2] = (unsigned char)(v >> 16);
  p[3] = (unsigned char)(v >> 24);
}

static inline void PutLe64(unsigned char *p, uint64_t v) {
  PutLe32(p, (uint32_t)v);
  PutLe32(p + 4, (uint32_t)(v >> 32));
}

#endif /* KVTCODING_H */
