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

// How the person gives the key. At most one source is set; with none, the passphrase is asked on
// the terminal.
struct KeyOptions {
  std::string KeyFile;     // a file ("-": standard input) whose content, less one trailing newline, is the passphrase
  int PassphraseFd = -1;   // a descriptor from which one line is read as the passphrase
  std::string KeyHex;      // a raw 128-bit or 256-bit key, 32 or 64 hexadecimal digits (visible to other users)
  std::string KeyHexFile;  // a file ("-": standard input) holding such a key
  int KeyHexFd = -1;       // a descriptor from which such a key is read
};

// True when the options name a source of the key (else it is asked on the terminal).
bool KeyGiven(const KeyOptions& options);
// True when the options give a raw key rather than a passphrase.
bool RawKeyGiven(const KeyOptions& options);

// The shortest new passphrase taken without a warning.
inline constexpr std::size_t MIN_PASSPHRASE_LENGTH = 12;

// The key handed to the driver: 32 bytes. A derived key always has 32 bytes of which a 128-bit
// medium uses the first 16; a raw 128-bit key is followed by 16 zero bytes.
struct MediumKey {
  SecretBytes Bytes{32};
  unsigned RawBits = 0;  // 128 or 256 for a raw key, 0 for a key derived from a passphrase
  std::size_t PassphraseLength = 0;  // characters (UTF-8 code points) of the passphrase it came from
};

// Argon2id parameters: passes and memory in KiB.
struct KdfParameters {
  unsigned long long Passes;
  std::size_t MemoryKiB;
};
// The parameters every medium's key is derived with. Changing them locks users out of their media.
// (The build the tool's tests run may derive with faster ones: see build_hooks.h.)
inline constexpr KdfParameters SHIPPED_KDF{3, 256 * 1024};

// Stretches `passphrase` into a 32-byte key with Argon2id under the fixed salt, with the
// parameters of this build (CurrentKdfParameters).
void DeriveKey(std::span<const std::uint8_t> passphrase, std::span<std::uint8_t, 32> key);

// Gets the key as `options` say. `confirm` asks a terminal passphrase twice (for a new medium);
// `name` is what the prompt calls it ("Passphrase", "New passphrase").
// Throws ToolError with a plain message on every failure.
MediumKey ObtainKey(const KeyOptions& options, bool confirm, const std::string& name = "Passphrase");

}  // namespace tarnwall
