// An independent reference for the crypto tests: the sector and buffer ciphers recomputed from
// their definitions on top of OpenSSL's AES in electronic-codebook mode, and OpenSSL's MD5.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace oracle {

using Bytes = std::vector<uint8_t>;

// Maps a key size in bits to OpenSSL's ECB cipher; any size other than 128, 192 or 256 throws
// invalid_argument, and since Ecb calls this inside its condition, no context is ever set up for
// such a size.
inline const EVP_CIPHER* EcbCipher(uint32_t keyBits) {
  switch (keyBits) {
    case 128:
      return EVP_aes_128_ecb();
    case 192:
      return EVP_aes_192_ecb();
    case 256:
      return EVP_aes_256_ecb();
    default:
      throw std::invalid_argument("no AES with this key size");
  }
}

// AES-ECB over whole blocks with OpenSSL; key holds keyBits / 8 bytes.
inline Bytes Ecb(bool encrypt, uint32_t keyBits, const uint8_t* key, const Bytes& input) {
  // The unique_ptr frees the context on every exit, including the throw below.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes output(input.size());
  int produced = 0;
  // Padding is off, so the output is exactly as long as the input, which must be whole 16-byte
  // blocks; a partial trailing block is held back by OpenSSL, produced falls short, and the call
  // throws.
  if (!context || EVP_CipherInit_ex(context.get(), EcbCipher(keyBits), nullptr, key, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
      EVP_CipherUpdate(context.get(), output.data(), &produced, input.data(), static_cast<int>(input.size())) != 1 ||
      static_cast<size_t>(produced) != input.size()) {
    throw std::runtime_error("OpenSSL AES-ECB failed");
  }
  return output;
}

// The whitening block of block j of sector n, byte by byte from its definition.
inline std::array<uint8_t, 16> Whitening(uint32_t keyBits, uint32_t sector, uint32_t block, uint32_t sectorSize) {
  std::array<uint8_t, 16> w{};
  // For 128-bit keys, bytes 0-3 hold the sector number and bytes 4-7 the block's byte offset, both
  // big-endian, with the rest zero; sector 5, block 3 gives 00 00 00 05 00 00 00 30.
  if (keyBits == 128) {
    const uint32_t offset = 16 * block;
    for (int i = 0; i < 4; ++i) {
      w[static_cast<size_t>(i)] = static_cast<uint8_t>(sector >> (24 - 8 * i));
      w[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(offset >> (24 - 8 * i));
    }
  } else {
    // For other key sizes, the counter is formed in 64 bits so the product cannot wrap, then
    // stored little-endian. Sector 7, size 4096, block 255 gives 0x70FF, so bytes FF 70.
    const uint64_t counter = uint64_t{sector} * sectorSize + block;
    for (int i = 0; i < 8; ++i) {
      w[static_cast<size_t>(i)] = static_cast<uint8_t>(counter >> (8 * i));
    }
    w[12] = 'Q';
    w[13] = 'X';
  }
  return w;
}

// The sector cipher recomputed block by block: E(P xor W), or D(C) xor W.
inline Bytes Sectors(bool encrypt, uint32_t keyBits, const uint8_t* key, const Bytes& input, uint32_t firstSector,
                     uint32_t sectorSize) {
  Bytes output(input.size());
  // Only whole sectors and whole blocks are ciphered; any bytes beyond them stay zero in output.
  const size_t sectorCount = input.size() / sectorSize;
  for (size_t s = 0; s < sectorCount; ++s) {
    // Sector numbers wrap at 32 bits, so 0xFFFFFFFE plus 2 is sector 0.
    const uint32_t sector = firstSector + static_cast<uint32_t>(s);
    for (uint32_t j = 0; j < sectorSize / 16; ++j) {
      const size_t offset = s * sectorSize + 16 * size_t{j};
      const auto w = Whitening(keyBits, sector, j, sectorSize);
      Bytes block(input.begin() + static_cast<std::ptrdiff_t>(offset),
                  input.begin() + static_cast<std::ptrdiff_t>(offset + 16));
      if (encrypt) {
        for (size_t i = 0; i < 16; ++i) block[i] ^= w[i];
        block = Ecb(true, keyBits, key, block);
      } else {
        // Decryption undoes encryption step by step in reverse order: the block cipher first, then
        // the XOR with the same whitening.
        block = Ecb(false, keyBits, key, block);
        for (size_t i = 0; i < 16; ++i) block[i] ^= w[i];
      }
      std::copy(block.begin(), block.end(), output.begin() + static_cast<std::ptrdiff_t>(offset));
    }
  }
  return output;
}

inline std::array<uint8_t, 16> Md5(const Bytes& message) {
  std::array<uint8_t, 16> digest{};
  unsigned int length = 0;
  if (EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_md5(), nullptr) != 1 || length != 16) {
    throw std::runtime_error("OpenSSL MD5 failed");
  }
  return digest;
}

inline Bytes RandomBytes(std::mt19937& random, size_t count) {
  Bytes bytes(count);
  // Keeps the low byte of each draw, so a given seed always yields the same bytes.
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

inline Bytes FromHex(const char* hex) {
  Bytes bytes;
  // Reads two digits at a time and stops at the terminator; a lone trailing digit is dropped.
  for (const char* p = hex; p[0] != '\0' && p[1] != '\0'; p += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(std::string(p, 2), nullptr, 16)));
  }
  return bytes;
}

}  // namespace oracle
