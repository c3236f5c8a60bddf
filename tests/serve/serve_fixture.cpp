/*
 * Supplies the helpers the serve tests share: each shell line that starts nbdkit or the tool is
 * prefixed with ServerEnvironment, NbdServer starts nbdkit on the workspace's socket and finds the
 * forked server's pid through its pid file, and Stop and the tests poll Ended on that pid until
 * the process and all its threads are gone. NbdClient wraps one libnbd handle, and every request
 * goes through Check, which keeps the last errno and message. ServedMediumTest builds the key file
 * and medium that Serve and Export then rely on.
 */
#include "tests/serve/serve_fixture.h"

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace servetest {

std::string ServerEnvironment() {
  // The string literal joins with the macros at compile time; every word ends in a space so the
  // caller can append the command directly.
  std::string environment = "TARNWALL_TEST_KDF=1:8 TARNWALL_NBDKIT_PLUGIN='" TARNWALL_PLUGIN_PATH "' ";
#ifdef TARNWALL_NBDKIT_PRELOAD
  environment += "LD_PRELOAD='" TARNWALL_NBDKIT_PRELOAD "' ASAN_OPTIONS=detect_leaks=0 ";
#endif
  return environment;
}

bool Ended(int pid) {
  if (pid <= 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidField, name, state;
  // An unreadable or vanished stat file means the process has been reaped, so it counts as ended.
  if (!(stat >> pidField >> name >> state)) return true;
  if (state != "Z" && state != "X") return false;
  // A zombie leader may still have threads that hold the process's files (and its locks).
  std::error_code error;
  const auto tasks = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error);
  // The task directory lists the leader too, so a count of one means only the zombie leader is
  // left; a failure to list the directory also counts as ended.
  return error || std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks)) <= 1;
}

Outcome NbdServer::Start(const std::string& parameters) {
  const std::string pidFile = workspace_.Path("nbdkit.pid");
  std::remove(pidFile.c_str());
  std::remove(Socket().c_str());  // nbdkit leaves its socket behind when it stops on a signal
  // The shell returns once nbdkit's first process exits, which happens after the server listens or
  // after the plugin fails.
  const Outcome outcome = workspace_.Shell(ServerEnvironment() + "nbdkit -U '" + Socket() + "' -P '" + pidFile + "' '" +
                                           TARNWALL_PLUGIN_PATH + "' " + parameters);
  if (outcome.ExitCode != 0) return outcome;
  // nbdkit's first process may end before the one it forked has written the pid file.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The pid file is read only while pid_ is unset, which Stop ensures by resetting it; if the file
  // never appears within 20 s, pid_ stays -1 and Stop has nothing to signal.
  while (pid_ <= 0 && std::chrono::steady_clock::now() < deadline) {
    std::ifstream pid(pidFile);
    if (!(pid >> pid_)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return outcome;
}

bool NbdServer::Stop() {
  if (pid_ <= 0) return true;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!Ended(pid_) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool ended = Ended(pid_);
  // Reset even on a timeout, so a second Stop, such as the destructor's, returns true without
  // signalling again.
  pid_ = -1;
  return ended;
}

// A failed nbd_create leaves handle_ null and connected_ false, and every other member then
// depends on that check.
NbdClient::NbdClient(const std::string& socket, bool strict) : handle_(nbd_create()) {
  if (!handle_) return;
  if (!strict) nbd_set_strict_mode(handle_, 0);
  connected_ = Check(nbd_connect_unix(handle_, socket.c_str()));
}

NbdClient::~NbdClient() {
  if (!handle_) return;
  // A graceful shutdown is sent only to a connected handle; nbd_close is needed in both cases.
  if (connected_) nbd_shutdown(handle_, 0);
  nbd_close(handle_);
}

bool NbdClient::Check(int result) {
  if (result != -1) return true;
  lastErrno_ = nbd_get_errno();
  // nbd_get_error may return null, which would be invalid for constructing a std::string.
  lastError_ = nbd_get_error() ? nbd_get_error() : "";
  return false;
}

std::int64_t NbdClient::Size() { return nbd_get_size(handle_); }
// libnbd returns -1 when it cannot tell, and that counts as false here.
bool NbdClient::ReadOnly() { return nbd_is_read_only(handle_) == 1; }

bool NbdClient::Read(std::uint64_t offset, Bytes& out) {
  // The read length is out's size, so the caller sizes the buffer first.
  return Check(nbd_pread(handle_, out.data(), out.size(), offset, 0));
}

bool NbdClient::Write(std::uint64_t offset, const Bytes& data, bool fua) {
  return Check(nbd_pwrite(handle_, data.data(), data.size(), offset, fua ? LIBNBD_CMD_FLAG_FUA : 0));
}

// nbd_zero takes the length before the offset, the opposite of this wrapper's order.
bool NbdClient::Zero(std::uint64_t offset, std::uint64_t length) { return Check(nbd_zero(handle_, length, offset, 0)); }
bool NbdClient::Flush() { return Check(nbd_flush(handle_, 0)); }

void ServedMediumTest::CreateMedium(const std::string& layout, const std::string& size) {
  // The trailing newline matches what the tool reads from a key file.
  workspace_.WriteText(KEY_FILE, std::string(tooltest::PASSPHRASE) + "\n");
  std::remove(workspace_.Path("medium.img").c_str());
  const Outcome made = workspace_.Tarnwall("create --key-file " + std::string(KEY_FILE) + " --layout " + layout +
                                           " --size " + size + " medium.img");
  // A failed ASSERT here returns only from this helper, so callers continue unless they check
  // HasFatalFailure.
  ASSERT_EQ(made.ExitCode, 0) << made.Err;
}

Bytes ServedMediumTest::Export(const std::string& file) {
  // Removing the old export first keeps a stale file from passing for a fresh one.
  std::remove(workspace_.Path(file).c_str());
  const Outcome exported =
      workspace_.Tarnwall("export --key-file " + std::string(KEY_FILE) + " --no-progress medium.img " + file);
  EXPECT_EQ(exported.ExitCode, 0) << exported.Err;
  return workspace_.Read(file);
}

void ServedMediumTest::Serve(const std::string& extra) {
  const Outcome started = server_.Start("medium.img key-file=" + std::string(KEY_FILE) + " " + extra);
  ASSERT_EQ(started.ExitCode, 0) << started.Err;
}

Bytes Pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  // The i / 512 term shifts the bytes of each 512-byte block; for example, i = 513 and seed = 1
  // give 3591 + 31 + 1 = 3623, and 3623 & 0xFF = 39.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + seed * 31 + i / 512) & 0xFF);
  return bytes;
}

bool FuseUsable(std::string& why) {
  struct stat info{};
  if (stat("/dev/fuse", &info) != 0 || !S_ISCHR(info.st_mode)) {
    why = "this machine has no /dev/fuse";
    return false;
  }
  // The device may exist and still refuse this user, so opening it tests the permission.
  const int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) {
    why = std::string("/dev/fuse cannot be opened here: ") + std::strerror(errno);
    return false;
  }
  close(fuse);
  if (!tooltest::HaveProgram("fusermount3") || !tooltest::HaveProgram("nbdfuse")) {
    why = "nbdfuse or fusermount3 is not installed (scripts/setup.sh installs them)";
    return false;
  }
  return true;
}

}  // namespace servetest
