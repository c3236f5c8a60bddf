/*
 * Turns the person's chosen key source into a 32-byte MediumKey held in SecretBytes. ObtainKey
 * tries the raw hexadecimal sources first (option text, then descriptor, then file or standard
 * input) and parses them with ParseHexKey. Otherwise it takes a passphrase from a key file, from
 * one line of a descriptor, or from an echo-free prompt on /dev/tty; it refuses an empty
 * passphrase and stretches it with Argon2id under a fixed salt. ReadLine and ReadAll cap input at
 * 4096 bytes, and ReadAll zeroes its stack buffer on every exit. SecretBytes wipes and unlocks its
 * heap copy when it is reallocated, moved over or destroyed.
 */
#include "tools/tarnwall/key_source.h"

#include <fcntl.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "tools/tarnwall/build_hooks.h"
#include "tools/tarnwall/tool_error.h"

namespace tarnwall {
namespace {

// The salt is fixed so that the same passphrase gives the same key on every machine: the medium
// stores no salt of its own (its header format has no field for one).
constexpr char KDF_SALT[] = "tarnwall-key-v1!";
// crypto_pwhash needs a salt of exactly crypto_pwhash_SALTBYTES bytes. The array's terminating
// zero is left out of the count.
static_assert(sizeof KDF_SALT - 1 == crypto_pwhash_SALTBYTES);

constexpr std::size_t MAX_PASSPHRASE_BYTES = 4096;

void EnsureSodium() {
  // sodium_init returns 1 when already initialised, so calling this before each use is harmless.
  // Only a negative result is an error.
  if (sodium_init() < 0) throw ToolError("libsodium could not be initialised");
}

// Drops one trailing "\n" or "\r\n".
void StripNewline(SecretBytes& text) {
  std::size_t size = text.Size();
  // The '\n' goes first so that "pw\r\n" becomes "pw". A trailing '\r' with no '\n' after it is
  // dropped as well.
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
    // A signal interrupting the read retries it instead of ending the passphrase early.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw ToolError("cannot read the passphrase from " + what + ": " + std::strerror(errno), EXIT_IO);
    // End of input ends the line the way a newline does, so a descriptor holding "pw" with no
    // newline still gives "pw".
    if (got == 0 || byte == '\n') break;
    if (line.Size() >= MAX_PASSPHRASE_BYTES) throw ToolError("the passphrase from " + what + " is too long");
    line.Append(byte);
  }
  // The '\n' is never appended, so this only removes a '\r' left by a CRLF line.
  StripNewline(line);
  return line;
}

// Everything a descriptor gives up to its end, at most a passphrase's length.
SecretBytes ReadAll(int fd, const std::string& what) {
  SecretBytes content;
  // The chunk lives on the stack, not in locked memory, so every exit below zeroes it.
  std::uint8_t chunk[512];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      sodium_memzero(chunk, sizeof chunk);
      throw ToolError("cannot read " + what + ": " + std::strerror(errno), EXIT_IO);
    }
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i) content.Append(chunk[i]);
    // The size is checked after each whole chunk, so up to 4096 bytes pass and a 4097th byte
    // fails, wherever the chunk boundaries fall.
    if (content.Size() > MAX_PASSPHRASE_BYTES) {
      sodium_memzero(chunk, sizeof chunk);
      throw ToolError(what + " is longer than " + std::to_string(MAX_PASSPHRASE_BYTES) + " bytes");
    }
  }
  sodium_memzero(chunk, sizeof chunk);
  return content;
}

// The whole content of a key file, or of standard input for "-".
SecretBytes ReadKeyFile(const std::string& path) {
  const bool fromStdin = path == "-";
  const int fd = fromStdin ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ToolError("cannot open the key file " + path + ": " + std::strerror(errno), EXIT_IO);
  SecretBytes content;
  try {
    content = ReadAll(fd, fromStdin ? "standard input" : "the key file " + path);
  } catch (const ToolError&) {
    // Standard input is never closed here; only a descriptor this function opened is.
    if (!fromStdin) close(fd);
    throw;
  }
  if (!fromStdin) close(fd);
  // Only one trailing newline goes. Any other white space stays part of the passphrase.
  StripNewline(content);
  return content;
}

// Asks on the controlling terminal with echo turned off.
SecretBytes Prompt(int tty, const char* question) {
  termios saved{};
  // When tcgetattr fails, the line is read with echo left as it is and nothing is restored
  // afterwards.
  const bool isTerminal = tcgetattr(tty, &saved) == 0;
  if (isTerminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(tty, TCSANOW, &quiet);
  }
  [[maybe_unused]] ssize_t ignored = write(tty, question, std::strlen(question));
  SecretBytes answer = ReadLine(tty, "the terminal");
  if (isTerminal) tcsetattr(tty, TCSANOW, &saved);
  // The Enter the person typed was not echoed, so this newline moves the output past the prompt.
  ignored = write(tty, "\n", 1);
  return answer;
}

SecretBytes AskPassphrase(bool confirm, const std::string& name) {
  // /dev/tty is opened instead of standard input, so the prompt reaches the controlling terminal
  // even when standard input is redirected.
  const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) {
    throw ToolError("there is no terminal to ask for the passphrase; give it with --passphrase-fd or --key-file",
                    EXIT_USAGE);
  }
  SecretBytes first = Prompt(tty, (name + ": ").c_str());
  if (confirm) {
    SecretBytes second = Prompt(tty, (name + " again: ").c_str());
    // sodium_memcmp compares in constant time. It runs only once the sizes match, so it never
    // reads past the shorter buffer.
    if (first.Size() != second.Size() || sodium_memcmp(first.Data(), second.Data(), first.Size()) != 0) {
      // The descriptor is closed here because the throw skips the close below.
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

// `source` names where the digits came from in messages ("--key-hex", "the key file k.hex").
MediumKey ParseHexKey(std::span<const std::uint8_t> hex, const std::string& source) {
  // Exactly 32 or 64 digits are accepted. A "0x" prefix or white space inside the key changes the
  // length and is refused.
  if (hex.size() != 32 && hex.size() != 64) {
    throw ToolError(source + " must hold 32 hexadecimal digits (128-bit key) or 64 (256-bit key)", EXIT_USAGE);
  }
  MediumKey key;
  // With 32 digits only key bytes 0 to 15 are written; bytes 16 to 31 stay zero from
  // SecretBytes{32}. For example, the digits "a0" give the byte 0xA0.
  for (std::size_t i = 0; i < hex.size() / 2; ++i) {
    const int high = HexDigit(static_cast<char>(hex[2 * i]));
    const int low = HexDigit(static_cast<char>(hex[2 * i + 1]));
    if (high < 0 || low < 0) throw ToolError(source + " holds a character that is not a hexadecimal digit", EXIT_USAGE);
    key.Bytes.Data()[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  key.RawBits = hex.size() == 32 ? 128 : 256;
  return key;
}

// A hexadecimal key read from a file or descriptor; white space around it is dropped.
MediumKey ReadHexKey(int fd, const std::string& what) {
  SecretBytes content = ReadAll(fd, what);
  // first and end close in on the digits, so a file holding the key followed by a newline is
  // accepted.
  std::size_t first = 0;
  std::size_t end = content.Size();
  while (first < end && std::isspace(content.Data()[first])) ++first;
  while (end > first && std::isspace(content.Data()[end - 1])) --end;
  return ParseHexKey(content.Span().subspan(first, end - first), what);
}

MediumKey HexKeyFrom(const KeyOptions& options) {
  if (!options.KeyHex.empty()) {
    // The option's characters are viewed as bytes so that one parser serves both option text and
    // file content.
    const auto* digits = reinterpret_cast<const std::uint8_t*>(options.KeyHex.data());
    return ParseHexKey({digits, options.KeyHex.size()}, "--key-hex");
  }
  if (options.KeyHexFd >= 0) return ReadHexKey(options.KeyHexFd, "descriptor " + std::to_string(options.KeyHexFd));
  // This is reached only when KeyHexFile is set, because ObtainKey calls here only after
  // RawKeyGiven and the two sources above are checked first.
  const bool fromStdin = options.KeyHexFile == "-";
  const int fd = fromStdin ? STDIN_FILENO : open(options.KeyHexFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ToolError("cannot open the key file " + options.KeyHexFile + ": " + std::strerror(errno), EXIT_IO);
  try {
    MediumKey key = ReadHexKey(fd, fromStdin ? "standard input" : "the key file " + options.KeyHexFile);
    // Standard input stays open; only a file opened here is closed before the key is returned.
    if (!fromStdin) close(fd);
    return key;
  } catch (const ToolError&) {
    if (!fromStdin) close(fd);
    throw;
  }
}

// Characters, not bytes: a UTF-8 passphrase of accented letters is no stronger for its length.
std::size_t CharacterCount(const SecretBytes& text) {
  std::size_t count = 0;
  // Every byte counts except UTF-8 continuation bytes of the form 10xxxxxx. For example, "é" is
  // the two bytes 0xC3 0xA9 and counts once.
  for (std::size_t i = 0; i < text.Size(); ++i) count += (text.Data()[i] & 0xC0) != 0x80;
  return count;
}

}  // namespace

// The moved-from object is left with a null pointer and zero sizes, so its destructor's Wipe does
// nothing.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The secret this object held is wiped and freed before it takes over the other buffer.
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
    // Shrinking zeroes the dropped tail with sodium_memzero. Growing within capacity sets the new
    // bytes to zero.
    if (size < size_) sodium_memzero(data_ + size, size_ - size);
    else std::memset(data_ + size_, 0, size - size_);
    size_ = size;
    return;
  }
  // Capacity grows to at least twice the old capacity plus 32. Appending byte by byte from empty
  // therefore allocates 32, then 96, then 224 bytes.
  const std::size_t capacity = std::max<std::size_t>(size, 2 * capacity_ + 32);
  auto* grown = static_cast<std::uint8_t*>(std::calloc(capacity, 1));
  if (!grown) throw std::bad_alloc();
  // The result of sodium_mlock is not checked, so when locking is refused the buffer is used
  // unlocked.
  sodium_mlock(grown, capacity);
  // The old bytes are copied before Wipe zeroes, unlocks and frees the old allocation.
  if (size_ > 0) std::memcpy(grown, data_, size_);
  Wipe();
  data_ = grown;
  size_ = size;
  capacity_ = capacity;
}

void SecretBytes::Append(std::uint8_t byte) {
  Resize(size_ + 1);
  // Resize has already counted and zeroed the new byte, so the last slot is the one written.
  data_[size_ - 1] = byte;
}

void SecretBytes::Wipe() {
  if (!data_) return;
  sodium_munlock(data_, capacity_);  // wipes the whole allocation before unlocking it
  std::free(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

void DeriveKey(std::span<const std::uint8_t> passphrase, std::span<std::uint8_t, 32> key) {
  EnsureSodium();
  // Memory is given in KiB and converted to bytes for crypto_pwhash: the shipped 262144 KiB become
  // 256 MiB.
  const KdfParameters parameters = CurrentKdfParameters();
  const int result = crypto_pwhash(key.data(), key.size(), reinterpret_cast<const char*>(passphrase.data()),
                                   passphrase.size(), reinterpret_cast<const unsigned char*>(KDF_SALT),
                                   parameters.Passes, parameters.MemoryKiB * 1024, crypto_pwhash_ALG_ARGON2ID13);
  if (result != 0) throw ToolError("not enough memory to derive the key from the passphrase");
}

bool RawKeyGiven(const KeyOptions& options) {
  return !options.KeyHex.empty() || !options.KeyHexFile.empty() || options.KeyHexFd >= 0;
}

bool KeyGiven(const KeyOptions& options) {
  return RawKeyGiven(options) || !options.KeyFile.empty() || options.PassphraseFd >= 0;
}

MediumKey ObtainKey(const KeyOptions& options, bool confirm, const std::string& name) {
  EnsureSodium();
  // A raw key skips the passphrase path entirely, including the empty check and Argon2id, and its
  // PassphraseLength stays 0.
  if (RawKeyGiven(options)) return HexKeyFrom(options);
  SecretBytes passphrase;
  // A key file is tried before a descriptor, and with neither the terminal is asked.
  if (!options.KeyFile.empty()) passphrase = ReadKeyFile(options.KeyFile);
  else if (options.PassphraseFd >= 0) passphrase = ReadLine(options.PassphraseFd, "descriptor " + std::to_string(options.PassphraseFd));
  else passphrase = AskPassphrase(confirm, name);
  // An empty passphrase is refused here for every source, including a key file that held only a
  // newline.
  if (passphrase.Size() == 0) throw ToolError("the passphrase is empty");
  MediumKey key;
  DeriveKey(passphrase.Span(), std::span<std::uint8_t, 32>(key.Bytes.Data(), 32));
  // The count is taken before passphrase goes out of scope and is wiped.
  key.PassphraseLength = CharacterCount(passphrase);
  return key;
}

}  // namespace tarnwall
