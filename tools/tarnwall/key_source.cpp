#include "tools/tarnwall/key_source.h"

#include <fcntl.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "tools/tarnwall/tool_error.h"

namespace tarnwall {
namespace {

// The salt is fixed so that the same passphrase gives the same key on every machine: the medium
// stores no salt of its own (its header format has no field for one).
constexpr char KDF_SALT[] = "tarnwall-key-v1!";
static_assert(sizeof KDF_SALT - 1 == crypto_pwhash_SALTBYTES);

constexpr KdfParameters DEFAULT_KDF{3, 256 * 1024};
constexpr std::size_t MAX_PASSPHRASE_BYTES = 4096;

void EnsureSodium() {
  if (sodium_init() < 0) throw ToolError("libsodium could not be initialised");
}

// Drops one trailing "\n" or "\r\n".
void StripNewline(SecretBytes& text) {
  std::size_t size = text.Size();
  if (size > 0 && text.Data()[size - 1] == '\n') --size;
  if (size > 0 && text.Data()[size - 1] == '\r') --size;
  text.Resize(size);
}

// Reads one line (up to a newline or the end) byte by byte, so nothing after it is consumed.
SecretBytes ReadLine(int fd, const std::string& what) {
  SecretBytes line;
  for (;;) {
    std::uint8_t byte = 0;
    const ssize_t got = read(fd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw ToolError("cannot read the passphrase from " + what + ": " + std::strerror(errno), EXIT_IO);
    if (got == 0 || byte == '\n') break;
    if (line.Size() >= MAX_PASSPHRASE_BYTES) throw ToolError("the passphrase from " + what + " is too long");
    line.Append(byte);
  }
  StripNewline(line);
  return line;
}

SecretBytes ReadKeyFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ToolError("cannot open the key file " + path + ": " + std::strerror(errno), EXIT_IO);
  SecretBytes content;
  std::uint8_t chunk[512];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) content.Append(chunk[i]);
    if (content.Size() > MAX_PASSPHRASE_BYTES) {
      close(fd);
      sodium_memzero(chunk, sizeof chunk);
      throw ToolError("the key file " + path + " is longer than " + std::to_string(MAX_PASSPHRASE_BYTES) + " bytes");
    }
  }
  close(fd);
  sodium_memzero(chunk, sizeof chunk);
  StripNewline(content);
  return content;
}

// Asks on the controlling terminal with echo turned off.
SecretBytes Prompt(int tty, const char* question) {
  termios saved{};
  const bool isTerminal = tcgetattr(tty, &saved) == 0;
  if (isTerminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(tty, TCSANOW, &quiet);
  }
  [[maybe_unused]] ssize_t ignored = write(tty, question, std::strlen(question));
  SecretBytes answer = ReadLine(tty, "the terminal");
  if (isTerminal) tcsetattr(tty, TCSANOW, &saved);
  ignored = write(tty, "\n", 1);
  return answer;
}

SecretBytes AskPassphrase(bool confirm) {
  const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) {
    throw ToolError("there is no terminal to ask for the passphrase; give it with --passphrase-fd or --key-file",
                    EXIT_USAGE);
  }
  SecretBytes first = Prompt(tty, "Passphrase: ");
  if (confirm) {
    SecretBytes second = Prompt(tty, "Passphrase again: ");
    if (first.Size() != second.Size() || sodium_memcmp(first.Data(), second.Data(), first.Size()) != 0) {
      close(tty);
      throw ToolError("the two passphrases differ");
    }
  }
  close(tty);
  return first;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

MediumKey ParseHexKey(const std::string& hex) {
  if (hex.size() != 32 && hex.size() != 64) {
    throw ToolError("--key-hex takes 32 hexadecimal digits (128-bit key) or 64 (256-bit key)", EXIT_USAGE);
  }
  MediumKey key;
  for (std::size_t i = 0; i < hex.size() / 2; ++i) {
    const int high = HexDigit(hex[2 * i]);
    const int low = HexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) throw ToolError("--key-hex holds a character that is not a hexadecimal digit", EXIT_USAGE);
    key.Bytes.Data()[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  key.RawBits = hex.size() == 32 ? 128 : 256;
  return key;
}

}  // namespace

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    Wipe();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void SecretBytes::Resize(std::size_t size) {
  if (size == size_) return;
  if (size <= capacity_) {
    if (size < size_) sodium_memzero(data_ + size, size_ - size);
    else std::memset(data_ + size_, 0, size - size_);
    size_ = size;
    return;
  }
  const std::size_t capacity = std::max<std::size_t>(size, 2 * capacity_ + 32);
  auto* grown = static_cast<std::uint8_t*>(std::calloc(capacity, 1));
  if (!grown) throw std::bad_alloc();
  sodium_mlock(grown, capacity);
  if (size_ > 0) std::memcpy(grown, data_, size_);
  Wipe();
  data_ = grown;
  size_ = size;
  capacity_ = capacity;
}

void SecretBytes::Append(std::uint8_t byte) {
  Resize(size_ + 1);
  data_[size_ - 1] = byte;
}

void SecretBytes::Wipe() {
  if (!data_) return;
  sodium_munlock(data_, capacity_);  // wipes the whole allocation before unlocking it
  std::free(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

KdfParameters CurrentKdfParameters() {
  const char* text = std::getenv("TARNWALL_TEST_KDF");
  if (!text || !*text) return DEFAULT_KDF;
  unsigned long long passes = 0;
  std::size_t kib = 0;
  if (std::sscanf(text, "%llu:%zu", &passes, &kib) != 2 || passes < crypto_pwhash_OPSLIMIT_MIN ||
      kib * 1024 < crypto_pwhash_MEMLIMIT_MIN) {
    throw ToolError("TARNWALL_TEST_KDF must be \"passes:KiB\" with at least 1 pass and 8 KiB");
  }
  return {passes, kib};
}

void DeriveKey(std::span<const std::uint8_t> passphrase, std::span<std::uint8_t, 32> key) {
  EnsureSodium();
  const KdfParameters parameters = CurrentKdfParameters();
  const int result = crypto_pwhash(key.data(), key.size(), reinterpret_cast<const char*>(passphrase.data()),
                                   passphrase.size(), reinterpret_cast<const unsigned char*>(KDF_SALT),
                                   parameters.Passes, parameters.MemoryKiB * 1024, crypto_pwhash_ALG_ARGON2ID13);
  if (result != 0) throw ToolError("not enough memory to derive the key from the passphrase");
}

MediumKey ObtainKey(const KeyOptions& options, bool confirm) {
  EnsureSodium();
  if (!options.KeyHex.empty()) return ParseHexKey(options.KeyHex);
  SecretBytes passphrase;
  if (!options.KeyFile.empty()) passphrase = ReadKeyFile(options.KeyFile);
  else if (options.PassphraseFd >= 0) passphrase = ReadLine(options.PassphraseFd, "descriptor " + std::to_string(options.PassphraseFd));
  else passphrase = AskPassphrase(confirm);
  if (passphrase.Size() == 0) throw ToolError("the passphrase is empty");
  MediumKey key;
  DeriveKey(passphrase.Span(), std::span<std::uint8_t, 32>(key.Bytes.Data(), 32));
  return key;
}

}  // namespace tarnwall
