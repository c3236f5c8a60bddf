// The served medium as the ecosystem's own programs see it (nbdinfo, nbdcopy, libnbd), checked
// against what the tarnwall tool exports after the server has stopped; and the starts the plugin
// refuses.
#include <gtest/gtest.h>

#include "tests/serve/serve_fixture.h"

namespace servetest {
namespace {

struct LayoutCase {
  const char* Layout;
  const char* Size;
};

class EveryLayout : public ServedMediumTest, public ::testing::WithParamInterface<LayoutCase> {};

// nbdinfo's size and nbdcopy's copy of the whole view equal the tool's export, in every layout
// (the disk layout's relocated block 0 and reserved block, the floppy's synthetic boot sector, the
// removable shift), also after a client has written through the server.
TEST_P(EveryLayout, NbdinfoAndNbdcopySeeWhatTheToolExports) {
  CreateMedium(GetParam().Layout, GetParam().Size);
  ASSERT_NO_FATAL_FAILURE(Serve());
  const Bytes written = Pattern(64 * 1024, 5);
  {
    NbdClient client(server_.Socket());
    ASSERT_TRUE(client.Connected()) << client.LastError();
    ASSERT_TRUE(client.Write(64 * 1024, written)) << client.LastError();
  }
  const Outcome size = workspace_.Shell("nbdinfo --size '" + server_.Uri() + "'");
  ASSERT_EQ(size.ExitCode, 0) << size.Err;
  const Outcome copied = workspace_.Shell("nbdcopy '" + server_.Uri() + "' served.img");
  ASSERT_EQ(copied.ExitCode, 0) << copied.Err;
  ASSERT_TRUE(server_.Stop());

  const Bytes exported = Export();
  EXPECT_EQ(std::stoull(size.Out), exported.size());
  EXPECT_TRUE(workspace_.Read("served.img") == exported) << "nbdcopy's view differs from the export";
  ASSERT_GE(exported.size(), 128u * 1024);
  EXPECT_TRUE(Bytes(exported.begin() + 64 * 1024, exported.begin() + 128 * 1024) == written);
}

INSTANTIATE_TEST_SUITE_P(Layouts, EveryLayout,
                         ::testing::Values(LayoutCase{"removable", "8M"}, LayoutCase{"disk", "8M"},
                                           LayoutCase{"floppy", "1440K"}),
                         [](const auto& param) { return std::string(param.param.Layout); });

struct RefusalCase {
  const char* Name;
  const char* Parameters;
  const char* Message;
};

class RefusedStart : public ServedMediumTest, public ::testing::WithParamInterface<RefusalCase> {};

// A start that cannot serve the medium stops before listening, says why, and leaves the medium as
// it was.
TEST_P(RefusedStart, SaysWhyAndLeavesTheMediumAlone) {
  CreateMedium("removable", "8M");
  workspace_.WriteText("wrong.txt", std::string(tooltest::WRONG_PASSPHRASE) + "\n");
  workspace_.Write("plain.img", Bytes(1024 * 1024, 0));
  const Bytes before = workspace_.Read("medium.img");
  const Outcome started = server_.Start(GetParam().Parameters);
  EXPECT_NE(started.ExitCode, 0);
  EXPECT_NE(started.Err.find(GetParam().Message), std::string::npos) << started.Err;
  EXPECT_FALSE(workspace_.Exists("nbd.sock"));
  EXPECT_TRUE(workspace_.Read("medium.img") == before);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, RefusedStart,
    ::testing::Values(
        RefusalCase{"WrongPassphrase", "medium.img password=+wrong.txt", "wrong passphrase"},
        RefusalCase{"WrongRawKey", "medium.img key-hex=000102030405060708090a0b0c0d0e0f000102030405060708090a0b0c0d0e0f",
                    "wrong key"},
        RefusalCase{"NoKey", "medium.img", "give the key"},
        RefusalCase{"TwoKeys", "medium.img key-file=key.txt password=+key.txt", "only once"},
        RefusalCase{"NoFile", "key-file=key.txt", "file=PATH"},
        RefusalCase{"UnknownDevice", "medium.img key-file=key.txt as=cdrom", "as= takes fixed, removable or floppy"},
        RefusalCase{"UnknownParameter", "medium.img key-file=key.txt colour=blue", "unknown parameter 'colour'"},
        RefusalCase{"NotEncrypted", "plain.img key-file=key.txt", "is not encrypted"}),
    [](const auto& param) { return std::string(param.param.Name); });

using ReadOnlyServe = ServedMediumTest;

// readonly=true: the export says so, and a write that reaches the server anyway is refused
// without touching the medium.
TEST_F(ReadOnlyServe, RefusesWrites) {
  CreateMedium("removable", "8M");
  ASSERT_NO_FATAL_FAILURE(Serve("readonly=true"));
  const Bytes before = workspace_.Read("medium.img");
  {
    NbdClient client(server_.Socket(), false);
    ASSERT_TRUE(client.Connected()) << client.LastError();
    EXPECT_TRUE(client.ReadOnly());
    EXPECT_FALSE(client.Write(0, Pattern(4096, 1)));
    EXPECT_EQ(client.LastErrno(), EPERM) << client.LastError();
    EXPECT_FALSE(client.Zero(0, 4096));
    Bytes data(4096);
    EXPECT_TRUE(client.Read(0, data)) << client.LastError();
  }
  const Outcome copied = workspace_.Shell("head -c 4096 /dev/urandom >in.img && nbdcopy in.img '" + server_.Uri() + "'");
  EXPECT_NE(copied.ExitCode, 0);
  ASSERT_TRUE(server_.Stop());
  EXPECT_TRUE(workspace_.Read("medium.img") == before);
}

}  // namespace
}  // namespace servetest
