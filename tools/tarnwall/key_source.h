// Where the medium key comes from: a passphrase (asked on the terminal without echo, read from a
// file descriptor or a key file) stretched with Argon2id, or a raw key given in hexadecimal. Every
// buffer that holds a passphrase or a key is wiped when it is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tarnwall {

// A byte buffer for secrets: locked against swapping where allowed, wiped on release.
class SecretBytes {
 public:
  SecretBytes() = default;
  // size: number of zero bytes to start with.
  explicit SecretBytes(std::size_t size) { Resize(size); }
  ~SecretBytes() { Wipe(); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;

  // Grows or shrinks to `size` bytes; new bytes are zero, dropped bytes are wiped.
  void Resize(std::size_t size);
  void Append(std::uint8_t byte);
  std::uint8_t* Data() { return data_; }
  const std::uint8_t* Data() const { return data_; }
  std::size_t Size() const { return size_; }
  std::span<std::uint8_t> Span() { return {data_, size_}; }
  std::span<const std::uint8_t> Span() const { return {data_, size_}; }

 private:
  void Wipe();
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// How the person gives the key. At most one of KeyFile, PassphraseFd and KeyHex is set; with
// none, the passphrase is asked on the terminal.
struct KeyOptions {
  std::string KeyFile;    // a file whose content (less one trailing newline) is the passphrase
  int PassphraseFd = -1;  // a descriptor from which one line is read as the passphrase
  std::string KeyHex;     // a raw 128-bit or 256-bit key, 32 or 64 hexadecimal digits
};

// The key handed to the driver: 32 bytes. A derived key always has 32 bytes of which a 128-bit
// medium uses the first 16; a raw 128-bit key is followed by 16 zero bytes.
struct MediumKey {
  SecretBytes Bytes{32};
  unsigned RawBits = 0;  // 128 or 256 for a raw key, 0 for a key derived from a passphrase
};

// Argon2id parameters: passes and memory in KiB.
struct KdfParameters {
  unsigned long long Passes;
  std::size_t MemoryKiB;
};
// The fixed parameters, or those of TARNWALL_TEST_KDF ("passes:KiB") when that variable is set
// (the tool's tests set it so that a derivation takes microseconds instead of a second).
KdfParameters CurrentKdfParameters();

// Stretches `passphrase` into a 32-byte key with Argon2id under the fixed salt.
void DeriveKey(std::span<const std::uint8_t> passphrase, std::span<std::uint8_t, 32> key);

// Gets the key as `options` say. `confirm` asks a terminal passphrase twice (for a new medium).
// Throws ToolError with a plain message on every failure.
MediumKey ObtainKey(const KeyOptions& options, bool confirm);

}  // namespace tarnwall
