// MD5 as RFC 1321 defines it. Message words are little-endian; the bit count is kept as two
// 32-bit words, low first, and appended little-endian by the padding.
#include "crypto/md5.h"

#include <array>
#include <cstring>

#include "crypto/secure_wipe.h"

namespace {

// floor(abs(sin(i + 1)) x 2^32) for i = 0 .. 63.
constexpr std::array<uint32_t, 64> SINE_CONSTANTS{
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Rotation amounts, four per round.
constexpr std::array<uint32_t, 16> SHIFTS{7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

constexpr std::array<uint8_t, MD5_BLOCK_BYTES> PADDING = [] {
  std::array<uint8_t, MD5_BLOCK_BYTES> padding{};
  padding[0] = 0x80;
  return padding;
}();

uint32_t LoadLittleEndian32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[3]} << 24);
}

void StoreLittleEndian32(uint8_t* bytes, uint32_t value) {
  bytes[0] = static_cast<uint8_t>(value);
  bytes[1] = static_cast<uint8_t>(value >> 8);
  bytes[2] = static_cast<uint8_t>(value >> 16);
  bytes[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t RotateLeft(uint32_t value, uint32_t count) { return (value << count) | (value >> (32U - count)); }

// The 64-step compression of one 64-byte block. Step i uses the round function and message word
// order of round i / 16: F with word i, G with word (5i + 1), H with word (3i + 5), I with word 7i
// (all mod 16).
void Md5Transform(uint32_t* chain, const uint8_t* block) {
  uint32_t words[16];
  for (uint32_t i = 0; i < 16; ++i) {
    words[i] = LoadLittleEndian32(block + 4 * i);
  }
  uint32_t a = chain[0];
  uint32_t b = chain[1];
  uint32_t c = chain[2];
  uint32_t d = chain[3];
  for (uint32_t step = 0; step < 64; ++step) {
    uint32_t mixed = 0;
    uint32_t wordIndex = 0;
    switch (step / 16) {
      case 0:
        mixed = (b & c) | (~b & d);
        wordIndex = step;
        break;
      case 1:
        mixed = (d & b) | (~d & c);
        wordIndex = (5 * step + 1) % 16;
        break;
      case 2:
        mixed = b ^ c ^ d;
        wordIndex = (3 * step + 5) % 16;
        break;
      default:
        mixed = c ^ (b | ~d);
        wordIndex = (7 * step) % 16;
        break;
    }
    const uint32_t rotated = RotateLeft(a + mixed + SINE_CONSTANTS[step] + words[wordIndex],
                                        SHIFTS[(step / 16) * 4 + step % 4]);
    a = d;
    d = c;
    c = b;
    b = b + rotated;
  }
  chain[0] += a;
  chain[1] += b;
  chain[2] += c;
  chain[3] += d;
  // The message words may be key material (the key-transfer mask is a digest of a secret).
  SecureWipe(words, sizeof words);
}

}  // namespace

void Md5Init(Md5Context* context) {
  context->ChainState[0] = 0x67452301;
  context->ChainState[1] = 0xefcdab89;
  context->ChainState[2] = 0x98badcfe;
  context->ChainState[3] = 0x10325476;
  context->BitCount[0] = 0;
  context->BitCount[1] = 0;
}

void Md5Update(Md5Context* context, const uint8_t* input, uint16_t length) {
  uint32_t index = (context->BitCount[0] >> 3) & 0x3FU;
  const uint32_t bits = uint32_t{length} << 3;
  context->BitCount[0] += bits;
  if (context->BitCount[0] < bits) {
    context->BitCount[1] += 1;
  }
  const uint32_t room = MD5_BLOCK_BYTES - index;
  uint32_t consumed = 0;
  if (length >= room) {
    std::memcpy(context->BlockBuffer + index, input, room);
    Md5Transform(context->ChainState, context->BlockBuffer);
    for (consumed = room; consumed + MD5_BLOCK_BYTES <= length; consumed += MD5_BLOCK_BYTES) {
      Md5Transform(context->ChainState, input + consumed);
    }
    index = 0;
  }
  if (consumed < length) {
    std::memcpy(context->BlockBuffer + index, input + consumed, length - consumed);
  }
}

void Md5Final(uint8_t* digest, Md5Context* context) {
  uint8_t lengthBytes[8];
  StoreLittleEndian32(lengthBytes, context->BitCount[0]);
  StoreLittleEndian32(lengthBytes + 4, context->BitCount[1]);
  const uint32_t index = (context->BitCount[0] >> 3) & 0x3FU;
  const uint32_t padLength = (index < 56) ? (56 - index) : (120 - index);
  Md5Update(context, PADDING.data(), static_cast<uint16_t>(padLength));
  Md5Update(context, lengthBytes, sizeof lengthBytes);
  for (uint32_t i = 0; i < 4; ++i) {
    StoreLittleEndian32(digest + 4 * i, context->ChainState[i]);
  }
  SecureWipe(context, sizeof *context);
}
