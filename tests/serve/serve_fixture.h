// What the serve tests share: a workspace with a medium made by the tarnwall tool, nbdkit serving
// it with the plugin on a Unix socket in that workspace, and libnbd connections to it.
#pragma once

#include <libnbd.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "tests/tool/tool_workspace.h"

namespace servetest {

using tooltest::Bytes;
using tooltest::Outcome;

// The environment nbdkit and tarnwall serve run in ("NAME=value " words for a shell line): the
// tests' fast key derivation, the plugin's test build, and the sanitizer's runtime when the plugin
// is built with one.
std::string ServerEnvironment();
// True when the process has ended: gone, or a zombie nobody has reaped yet.
bool Ended(int pid);

// nbdkit with the plugin, started in the background (it returns once it listens, or fails with
// the plugin's message) and stopped with SIGTERM, waiting until it has gone.
class NbdServer {
 public:
  explicit NbdServer(const tooltest::Workspace& workspace) : workspace_(workspace) {}
  ~NbdServer() { Stop(); }
  NbdServer(const NbdServer&) = delete;
  NbdServer& operator=(const NbdServer&) = delete;

  // Runs "nbdkit -U SOCKET PLUGIN <parameters>"; the outcome of the start (the plugin's errors
  // are on standard error).
  Outcome Start(const std::string& parameters);
  // Sends SIGTERM and waits (up to 20 s) for the server to finish. True when it finished.
  bool Stop();
  std::string Socket() const { return workspace_.Path("nbd.sock"); }
  std::string Uri() const { return "nbd+unix:///?socket=" + Socket(); }

 private:
  const tooltest::Workspace& workspace_;
  int pid_ = -1;
};

// One libnbd connection. Requests that fail record libnbd's errno in LastErrno().
class NbdClient {
 public:
  // strict false lets the client send what libnbd would refuse itself (partial blocks, writes to
  // a read-only export), so that the server's own answer is seen.
  explicit NbdClient(const std::string& socket, bool strict = true);
  ~NbdClient();
  NbdClient(const NbdClient&) = delete;
  NbdClient& operator=(const NbdClient&) = delete;

  bool Connected() const { return connected_; }
  std::int64_t Size();
  bool ReadOnly();
  bool Read(std::uint64_t offset, Bytes& out);
  bool Write(std::uint64_t offset, const Bytes& data, bool fua = false);
  bool Zero(std::uint64_t offset, std::uint64_t length);
  bool Flush();
  int LastErrno() const { return lastErrno_; }
  std::string LastError() const { return lastError_; }

 private:
  bool Check(int result);
  nbd_handle* handle_;
  bool connected_ = false;
  int lastErrno_ = 0;
  std::string lastError_;
};

// The passphrase of the tests' media, in a file the plugin and the tool can both read.
inline constexpr const char* KEY_FILE = "key.txt";

// A workspace with a medium: "medium.img" made by `tarnwall create` with the layout and size given
// (e.g. "removable", "16M"), and KEY_FILE holding its passphrase.
class ServedMediumTest : public ::testing::Test {
 protected:
  void CreateMedium(const std::string& layout, const std::string& size);
  // `tarnwall export` of the medium to `file`; fails the test when the tool fails.
  Bytes Export(const std::string& file = "export.img");
  // Starts the server on the medium with the key file and the extra parameters; fails the test
  // when the start fails.
  void Serve(const std::string& extra = "");

  tooltest::Workspace workspace_;
  NbdServer server_{workspace_};
};

// A pattern of `size` bytes that differs with `seed` and with the position.
Bytes Pattern(std::size_t size, std::uint8_t seed);
// True when FUSE can mount here (the device exists and the fusermount3 helper is installed);
// `why` gets the reason when it cannot.
bool FuseUsable(std::string& why);

}  // namespace servetest
