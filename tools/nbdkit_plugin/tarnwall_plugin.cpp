// nbdkit-tarnwall-plugin: serves the open (plain) view of an encrypted medium in an image file or
// block device over NBD, through the same driver stack as the tarnwall tool.
//
//   nbdkit tarnwall stick.img password=-            (asks for the passphrase)
//   nbdkit tarnwall file=stick.img key-file=KEY readonly=true
//
// Thin glue: parameters become ServeOptions and a MediumKey, get_ready opens and unlocks the
// medium (a wrong key stops the server before it listens), and every data callback is one call
// into ServedMedium. No exception crosses into nbdkit.
#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "crypto/aes_backend.h"
#include "platform/harness.h"
#include "tools/nbdkit_plugin/served_medium.h"
#include "tools/tarnwall/tool_error.h"

#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL

namespace {

using namespace tarnwall;

// What the parameters said; the key is obtained in config_complete, once all are known.
struct Parameters {
  ServeOptions Serve;
  std::optional<MediumKey> PasswordKey;  // from password= (read by nbdkit's convention)
  KeyOptions Key;                        // key-file= or key-hex=
  int KeySources = 0;
};

Parameters parameters;
std::optional<MediumKey> mediumKey;
// Deliberately not an owning global: when nbdkit forks into the background, the parent exits and
// runs static destructors, which must not take down the stack the child goes on serving.
ServedMedium* served = nullptr;

int Refuse(const std::string& message) {
  nbdkit_error("tarnwall: %s", message.c_str());
  return -1;
}

// Runs `body`, turning a ToolError (or anything else thrown) into nbdkit's error and -1.
template <typename Body>
int Guarded(Body body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return Refuse(e.what());
  }
}

// password=: nbdkit's convention ("-" asks, "+FILE" reads a file, "-FD" a descriptor, else the
// value itself), stretched with the tool's Argon2id derivation.
int ConfigPassword(const char* value) {
  char* password = nullptr;
  if (nbdkit_read_password(value, &password) == -1) return -1;
  const std::size_t length = std::strlen(password);
  MediumKey derived;
  int result = 0;
  if (length == 0) {
    result = Refuse("the passphrase is empty");
  } else {
    result = Guarded([&] {
      DeriveKey(std::span(reinterpret_cast<const std::uint8_t*>(password), length),
                std::span<std::uint8_t, 32>(derived.Bytes.Data(), 32));
      return 0;
    });
  }
  sodium_memzero(password, length);
  std::free(password);
  if (result == 0) parameters.PasswordKey = std::move(derived);
  return result;
}

int Config(const char* name, const char* value) {
  const std::string key(name);
  if (key == "file") {
    char* path = nbdkit_realpath(value);
    if (!path) return -1;
    parameters.Serve.Target = path;
    std::free(path);
    return 0;
  }
  if (key == "as") {
    const std::string as(value);
    if (as != "fixed" && as != "removable" && as != "floppy") return Refuse("as= takes fixed, removable or floppy");
    parameters.Serve.As = as;
    return 0;
  }
  if (key == "readonly") {
    const int readOnly = nbdkit_parse_bool(value);
    if (readOnly == -1) return -1;
    parameters.Serve.ReadOnly = readOnly == 1;
    return 0;
  }
  if (key == "password") {
    ++parameters.KeySources;
    return ConfigPassword(value);
  }
  if (key == "key-file") {
    ++parameters.KeySources;
    char* path = nbdkit_absolute_path(value);
    if (!path) return -1;
    parameters.Key.KeyFile = path;
    std::free(path);
    return 0;
  }
  if (key == "key-hex") {
    ++parameters.KeySources;
    parameters.Key.KeyHex = value;
    return 0;
  }
  return Refuse("unknown parameter '" + key + "' (see nbdkit tarnwall --help)");
}

int ConfigComplete() {
  if (parameters.Serve.Target.empty()) return Refuse("give the image file or block device: file=PATH");
  if (parameters.KeySources == 0) return Refuse("give the key: password=-, password=+FILE, key-file=FILE or key-hex=HEX");
  if (parameters.KeySources > 1) return Refuse("give the key only once: password=, key-file= or key-hex=");
  return Guarded([] {
    mediumKey.emplace(parameters.PasswordKey ? std::move(*parameters.PasswordKey) : ObtainKey(parameters.Key, false));
    parameters.PasswordKey.reset();
    return 0;
  });
}

// Opens and unlocks before the server listens (and before it forks into the background), so a
// wrong key or a locked target stops it at once with the message on the terminal. The stack
// starts no threads of its own while its device completes requests synchronously.
int GetReady() {
  return Guarded([] {
    served = ServedMedium::Open(parameters.Serve, *mediumKey).release();
    mediumKey.reset();
    nbdkit_debug("tarnwall: serving the %s layout of %s, %llu bytes in %u-byte blocks%s", served->LayoutName().c_str(),
                 parameters.Serve.Target.c_str(), static_cast<unsigned long long>(served->SizeBytes()), served->BlockSize(),
                 served->Writable() ? "" : ", read-only");
    return 0;
  });
}

// Locks the medium and flushes the target when the server stops.
void Cleanup() {
  delete served;
  served = nullptr;
  mediumKey.reset();
  const std::string leaks = standin::LeakReport();
  if (!leaks.empty()) nbdkit_error("tarnwall: the driver left resources behind: %s", leaks.c_str());
}

const char* BackendName(AesBackendKind kind) {
  switch (kind) {
    case AesBackendKind::Table:
      return "table";
    case AesBackendKind::Permute:
      return "permute";
    case AesBackendKind::AesNi:
      return "aesni";
    case AesBackendKind::Vaes256:
      return "vaes256";
    case AesBackendKind::Vaes512:
      return "vaes512";
  }
  return "unknown";
}

void DumpPlugin() {
  std::printf("tarnwall_aes=%s\n", BackendName(AesSelectedBackendKind()));
  std::printf("tarnwall_layouts=disk,removable,floppy\n");
  std::printf("tarnwall_key_sources=password,key-file,key-hex\n");
}

// Every connection uses the one medium; the handle only has to be non-null.
void* OpenConnection(int /*readonly*/) { return served; }

std::int64_t GetSize(void*) { return static_cast<std::int64_t>(served->SizeBytes()); }

int BlockSize(void*, std::uint32_t* minimum, std::uint32_t* preferred, std::uint32_t* maximum) {
  *minimum = served->BlockSize();
  *preferred = std::max<std::uint32_t>(4096, served->BlockSize());
  *maximum = 0xFFFFFFFF;
  return 0;
}

int CanWrite(void*) { return served->Writable() ? 1 : 0; }
int CanFlush(void*) { return 1; }
int CanFua(void*) { return NBDKIT_FUA_NATIVE; }
int CanZero(void*) { return 1; }
// Zeroing writes enciphered zeros block by block: it is never faster than writing.
int CanFastZero(void*) { return 0; }
// A trim would leave ciphertext holes that read back as noise: never offered.
int CanTrim(void*) { return 0; }
// All connections share one stack and one store, and a flush on any of them flushes the store.
int CanMultiConn(void*) { return 1; }

// Maps an operation's outcome to nbdkit's convention.
int Outcome(int error) {
  if (error == 0) return 0;
  nbdkit_error("tarnwall: %s", ServedMedium::LastError().c_str());
  nbdkit_set_error(error);
  return -1;
}

int Pread(void*, void* buffer, std::uint32_t count, std::uint64_t offset, std::uint32_t) {
  return Outcome(served->Read(std::span(static_cast<std::uint8_t*>(buffer), count), offset));
}

int Pwrite(void*, const void* buffer, std::uint32_t count, std::uint64_t offset, std::uint32_t flags) {
  return Outcome(served->Write(std::span(static_cast<const std::uint8_t*>(buffer), count), offset,
                               (flags & NBDKIT_FLAG_FUA) != 0));
}

int Zero(void*, std::uint32_t count, std::uint64_t offset, std::uint32_t flags) {
  if (flags & NBDKIT_FLAG_FAST_ZERO) {
    nbdkit_set_error(ENOTSUP);
    return -1;
  }
  return Outcome(served->Zero(count, offset, (flags & NBDKIT_FLAG_FUA) != 0));
}

int Flush(void*, std::uint32_t) { return Outcome(served->Flush()); }

nbdkit_plugin MakePlugin() {
  nbdkit_plugin plugin{};
  plugin.name = "tarnwall";
  plugin.longname = "Tarnwall encrypted medium";
  plugin.version = "1.0";
  plugin.description = "the open view of an encrypted medium in an image file or block device";
  plugin.magic_config_key = "file";
  plugin.config = Config;
  plugin.config_complete = ConfigComplete;
  plugin.config_help =
      "file=PATH           (required) image file or block device holding the medium\n"
      "password=-|+FILE|-FD|TEXT  passphrase: asked (-), from a file, a descriptor or given\n"
      "key-file=FILE       passphrase from a file (less one trailing newline), as tarnwall --key-file\n"
      "key-hex=HEX         raw 128- or 256-bit key, 32 or 64 hex digits, as tarnwall --key-hex\n"
      "as=fixed|removable|floppy  treat the target as this kind of device (as tarnwall --as)\n"
      "readonly=true       open the target read-only and refuse writes\n"
      "Exactly one of password=, key-file= and key-hex= is required.";
  plugin.get_ready = GetReady;
  plugin.cleanup = Cleanup;
  plugin.dump_plugin = DumpPlugin;
  plugin.open = OpenConnection;
  plugin.get_size = GetSize;
  plugin.block_size = BlockSize;
  plugin.can_write = CanWrite;
  plugin.can_flush = CanFlush;
  plugin.can_fua = CanFua;
  plugin.can_zero = CanZero;
  plugin.can_fast_zero = CanFastZero;
  plugin.can_trim = CanTrim;
  plugin.can_multi_conn = CanMultiConn;
  plugin.pread = Pread;
  plugin.pwrite = Pwrite;
  plugin.zero = Zero;
  plugin.flush = Flush;
  plugin.errno_is_preserved = 0;
  return plugin;
}

nbdkit_plugin plugin = MakePlugin();

}  // namespace

NBDKIT_REGISTER_PLUGIN(plugin)
