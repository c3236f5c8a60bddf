// Preloaded into the tarnwall tool to pull the plug on its image file: every pwrite to the file
// named by TARNWALL_CUT_PATH, or to a file the tool keeps beside it (a name that begins with the
// image's name and a dot, such as rekey's journal), is counted, and the one numbered
// TARNWALL_CUT_AT (from 1) never happens: the process ends at once, as a machine does when its
// power goes. With
// TARNWALL_CUT_TORN=N that write leaves its first N bytes behind (a write torn at a sector). Without TARNWALL_CUT_AT the
// byte length of every write is appended to the file named by TARNWALL_CUT_LOG, so a run can
// first count an operation's writes.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using PwriteFunction = ssize_t (*)(int, const void*, size_t, off_t);

constexpr int CUT_EXIT_CODE = 86;

struct Plug {
  bool Active = false;
  dev_t Device = 0;
  ino_t Inode = 0;
  std::string Beside;  // the image's full name and a dot: the start of the files kept beside it
  long CutAt = 0;  // 0: only count
  long Torn = 0;  // bytes of the cut write that persist
  const char* Log = nullptr;
  long Writes = 0;
};

Plug& State() {
  static Plug plug = [] {
    Plug p;
    const char* path = std::getenv("TARNWALL_CUT_PATH");
    struct stat info {};
    if (path == nullptr || stat(path, &info) != 0) return p;
    p.Active = true;
    p.Device = info.st_dev;
    p.Inode = info.st_ino;
    char full[PATH_MAX];
    if (realpath(path, full) != nullptr) p.Beside = std::string(full) + ".";
    if (const char* at = std::getenv("TARNWALL_CUT_AT")) p.CutAt = std::atol(at);
    if (const char* torn = std::getenv("TARNWALL_CUT_TORN")) p.Torn = std::atol(torn);
    p.Log = std::getenv("TARNWALL_CUT_LOG");
    return p;
  }();
  return plug;
}

bool IsImageOrBeside(int fd) {
  const Plug& plug = State();
  struct stat info {};
  if (!plug.Active || fstat(fd, &info) != 0) return false;
  if (info.st_dev == plug.Device && info.st_ino == plug.Inode) return true;
  if (plug.Beside.empty()) return false;
  char name[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = readlink(link.c_str(), name, sizeof name - 1);
  return length > 0 && std::strncmp(name, plug.Beside.c_str(), plug.Beside.size()) == 0 &&
         static_cast<std::size_t>(length) > plug.Beside.size();
}

ssize_t Intercept(const char* name, int fd, const void* data, size_t length, off_t offset) {
  static PwriteFunction real = reinterpret_cast<PwriteFunction>(dlsym(RTLD_NEXT, name));
  if (IsImageOrBeside(fd)) {
    Plug& plug = State();
    ++plug.Writes;
    if (plug.CutAt == 0 && plug.Log != nullptr) {
      if (FILE* log = std::fopen(plug.Log, "a")) {
        std::fprintf(log, "%zu\n", length);
        std::fclose(log);
      }
    } else if (plug.Writes == plug.CutAt) {
      if (plug.Torn > 0 && static_cast<size_t>(plug.Torn) < length) real(fd, data, static_cast<size_t>(plug.Torn), offset);
      _exit(CUT_EXIT_CODE);
    }
  }
  return real(fd, data, length, offset);
}

}  // namespace

extern "C" ssize_t pwrite(int fd, const void* data, size_t length, off_t offset) {
  return Intercept("pwrite", fd, data, length, offset);
}

extern "C" ssize_t pwrite64(int fd, const void* data, size_t length, off_t offset) {
  return Intercept("pwrite64", fd, data, length, offset);
}
