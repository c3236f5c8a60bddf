// tarnwall serve, the friendly front: it starts nbdkit with the plugin, says how to attach, stops
// cleanly on a signal with everything flushed and the medium locked, and shares the target's lock
// with the tool. The files-in-place story runs through nbdfuse with dosfstools and mtools.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/serve/serve_fixture.h"

namespace servetest {
namespace {

class ServeCommand : public ServedMediumTest {
 protected:
  ~ServeCommand() override { StopServe(); }

  // Runs "tarnwall serve <arguments>" in the background until it prints its attach commands or
  // ends. True when it serves.
  bool StartServe(const std::string& arguments) {
    for (const char* name : {"serve.out", "serve.err", "serve.pid"}) std::remove(workspace_.Path(name).c_str());
    const Outcome started = workspace_.Shell(ServerEnvironment() + "'" + std::string(TARNWALL_TOOL_PATH) + "' serve " +
                                             arguments + " >serve.out 2>serve.err </dev/null & echo $! >serve.pid");
    if (started.ExitCode != 0) return false;
    std::ifstream(workspace_.Path("serve.pid")) >> servePid_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (ServeOutput().find("Stop with Ctrl-C") != std::string::npos) return true;
      if (Ended(servePid_)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Sends `signal` to tarnwall serve and waits until it has ended.
  bool StopServe(int signal = SIGINT) {
    if (servePid_ <= 0) return true;
    kill(servePid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Ended(servePid_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const bool ended = Ended(servePid_);
    servePid_ = -1;
    return ended;
  }

  std::string ServeOutput() { return ReadText("serve.out"); }
  std::string ServeErrors() { return ReadText("serve.err"); }
  std::string ReadText(const std::string& name) {
    const Bytes bytes = workspace_.Read(name);
    return {bytes.begin(), bytes.end()};
  }
  std::string SocketUri() { return "nbd+unix:///?socket=" + workspace_.Path("serve.sock"); }

  int servePid_ = -1;
};

// A file system made and used in place through nbdfuse, with nothing plain on the medium, is
// there for the tool once serve has stopped on Ctrl-C.
TEST_F(ServeCommand, FilesWrittenThroughNbdfuseAreThereAfterTheServerStops) {
  std::string why;
  if (!FuseUsable(why)) GTEST_SKIP() << "FUSE cannot be used here, so nbdfuse is not tried: " << why;
  CreateMedium("removable", "16M");
  ASSERT_TRUE(StartServe("--key-file key.txt --socket serve.sock medium.img")) << ServeErrors();
  for (const char* attach : {"nbdfuse mnt/disk", "nbd-client -unix", "qemu-system-x86_64 -drive file=nbd+unix:"}) {
    EXPECT_NE(ServeOutput().find(attach), std::string::npos) << attach << " missing from:\n" << ServeOutput();
  }
  const std::string text = "Minutes: the launch moves to Thursday.\n";
  workspace_.WriteText("NOTES.TXT", text);
  ASSERT_EQ(workspace_.Shell("mkdir mnt").ExitCode, 0);
  const Outcome mounted = workspace_.Shell("nbdfuse -P fuse.pid mnt/disk '" + SocketUri() +
                                           "' >fuse.log 2>&1 & for i in $(seq 100); do [ -s fuse.pid ] && exit 0; "
                                           "sleep 0.1; done; cat fuse.log; exit 1");
  ASSERT_EQ(mounted.ExitCode, 0) << mounted.Out;
  const Outcome used = workspace_.Shell(
      "mkfs.fat -n TARNWALL mnt/disk && mcopy -i mnt/disk NOTES.TXT ::NOTES.TXT && mdir -i mnt/disk :: && "
      "fsck.fat -n mnt/disk");
  const Outcome unmounted = workspace_.Shell(
      "fusermount3 -u mnt; for i in $(seq 100); do kill -0 $(cat fuse.pid) 2>/dev/null || exit 0; sleep 0.1; done; exit 1");
  EXPECT_EQ(unmounted.ExitCode, 0) << unmounted.Err;
  ASSERT_EQ(used.ExitCode, 0) << used.Out << used.Err;
  EXPECT_NE(used.Out.find("NOTES"), std::string::npos) << used.Out;
  ASSERT_TRUE(StopServe(SIGINT));
  EXPECT_NE(ServeErrors().find("flushed and locked"), std::string::npos) << ServeErrors();

  Export();
  const Outcome read = workspace_.Shell("mtype -i export.img ::NOTES.TXT && fsck.fat -n export.img >/dev/null");
  EXPECT_EQ(read.ExitCode, 0) << read.Err;
  EXPECT_EQ(read.Out, text);
  EXPECT_FALSE(tooltest::Contains(workspace_.Read("medium.img"), "launch moves to Thursday"));
}

// While a server writes to the medium, no second writer gets it, nor a reader that could see it
// half-written; a read-only server shares it with readers. SIGTERM stops serve as Ctrl-C does.
TEST_F(ServeCommand, TheTargetIsLockedAgainstASecondWriter) {
  CreateMedium("removable", "8M");
  workspace_.Write("plain.img", Bytes(512 * 1024, 0));
  ASSERT_TRUE(StartServe("--key-file key.txt --socket serve.sock medium.img")) << ServeErrors();
  const std::string key = " --key-file key.txt ";
  for (const std::string& second :
       {"export" + key + "medium.img out.img", "import" + key + "plain.img medium.img", std::string("note set medium.img hello")}) {
    const Outcome refused = workspace_.Tarnwall(second);
    EXPECT_NE(refused.ExitCode, 0) << second;
    EXPECT_NE(refused.Err.find("is in use by another tarnwall command or server"), std::string::npos) << refused.Err;
  }
  const Outcome secondServer = server_.Start("medium.img key-file=key.txt");
  EXPECT_NE(secondServer.ExitCode, 0);
  EXPECT_NE(secondServer.Err.find("in use"), std::string::npos) << secondServer.Err;
  ASSERT_TRUE(StopServe(SIGTERM));

  ASSERT_TRUE(StartServe("--readonly --key-file key.txt --socket serve.sock medium.img")) << ServeErrors();
  EXPECT_EQ(workspace_.Tarnwall("export" + key + "--no-progress medium.img out.img").ExitCode, 0);
  EXPECT_NE(workspace_.Tarnwall("import" + key + "plain.img medium.img").ExitCode, 0);
  ASSERT_TRUE(StopServe());
}

// The passphrase given on a descriptor reaches the server; a wrong one stops serve with the
// plugin's message and a failure.
TEST_F(ServeCommand, PassphraseFromADescriptorAndAWrongOne) {
  CreateMedium("removable", "8M");
  ASSERT_TRUE(StartServe("--passphrase-fd 3 --socket serve.sock medium.img 3<key.txt")) << ServeErrors();
  const Outcome size = workspace_.Shell("nbdinfo --size '" + SocketUri() + "'");
  EXPECT_EQ(size.Out, "8384512\n") << size.Err;
  ASSERT_TRUE(StopServe());

  workspace_.WriteText("wrong.txt", std::string(tooltest::WRONG_PASSPHRASE) + "\n");
  EXPECT_FALSE(StartServe("--passphrase-fd 3 --socket serve.sock medium.img 3<wrong.txt"));
  EXPECT_NE(ServeErrors().find("wrong passphrase"), std::string::npos) << ServeErrors();
  EXPECT_NE(ServeErrors().find("the server did not start"), std::string::npos) << ServeErrors();
}

}  // namespace
}  // namespace servetest
