// What scripts hold on to: results on standard output and nothing at all with --quiet, errors that
// all start with "tarnwall:", --version, JSON from info and check with stable field names, the
// benchmark, and info in plain words with the driver's identifiers kept for --verbose.
#include <gtest/gtest.h>

#include <string>

#include "tests/tool/tool_workspace.h"

namespace {

using tooltest::Line;
using tooltest::Outcome;
using tooltest::PASSPHRASE;

// Each test starts with a locked 4 MiB medium and two unencrypted zero-filled files: plain.img of
// 4 MiB and small.img of 1 MiB.
class ToolScriptingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ws.Tarnwall("create --passphrase-fd 0 --size 4M enc.img", Line(PASSPHRASE)).ExitCode, 0);
    ws.Shell("truncate -s 4M plain.img && truncate -s 1M small.img");
  }
  tooltest::Workspace ws;
};

struct ResultCase {
  const char* Arguments;
  const char* Result;  // the start of its result line
};

TEST_F(ToolScriptingTest, ResultLinesGoToStandardOutputAndQuietSilencesThem) {
  // The cases share the workspace and run in order: out.img from the loud export already exists
  // for the quiet one, hence --force, and new.img is made by create before erase removes it.
  const ResultCase cases[] = {
      {"check --passphrase-fd 0 enc.img", "the key opens enc.img"},
      {"import --passphrase-fd 0 small.img enc.img", "imported 1.0 MiB"},
      {"export --force --passphrase-fd 0 enc.img out.img", "exported 4.0 MiB"},
      {"create --batch --passphrase-fd 0 --size 4M new.img", "prepared new.img"},
      {"erase --passphrase-fd 0 new.img", "erased new.img"},
  };
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(c.Arguments);
    const Outcome loud = ws.Tarnwall(c.Arguments, Line(PASSPHRASE));
    ASSERT_EQ(loud.ExitCode, 0) << loud.Err;
    // rfind(x, 0) == 0 tests that the output starts with x; the data area of 4190208 bytes is
    // shown rounded as 4.0 MiB.
    EXPECT_EQ(loud.Out.rfind(c.Result, 0), 0U) << loud.Out;
    EXPECT_EQ(loud.Err, "");
    // new.img goes away before each quiet run so that the quiet create can make it again; in the
    // erase case that takes away the medium, so it is made again quietly before the quiet erase.
    ws.Shell("rm -f new.img");
    if (std::string(c.Arguments).rfind("erase", 0) == 0) {
      ASSERT_EQ(ws.Tarnwall("create -q --passphrase-fd 0 --size 4M new.img", Line(PASSPHRASE)).ExitCode, 0);
    }
    const Outcome quiet = ws.Tarnwall(std::string(c.Arguments) + " --quiet", Line(PASSPHRASE));
    EXPECT_EQ(quiet.ExitCode, 0) << quiet.Err;
    EXPECT_EQ(quiet.Out, "");
    EXPECT_EQ(quiet.Err, "");
  }
}

TEST_F(ToolScriptingTest, EveryErrorStartsWithTheToolsNameAndUnknownSubcommandsAreNamed) {
  // Each entry is a command line the tool must reject as a usage error with exit code 2, the empty
  // one included.
  const char* misuses[] = {"frobnicate enc.img", "", "check", "check --lba 3 enc.img", "info --as tape enc.img"};
  for (const char* arguments : misuses) {
    SCOPED_TRACE(arguments);
    const Outcome outcome = ws.Tarnwall(arguments);
    EXPECT_EQ(outcome.ExitCode, 2);
    EXPECT_EQ(outcome.Err.rfind("tarnwall: ", 0), 0U) << outcome.Err;
  }
  EXPECT_NE(ws.Tarnwall("frobnicate enc.img").Err.find("unknown subcommand 'frobnicate'"), std::string::npos);
  // A target the tool may not open for writing (even as root): the reason is said once.
  const std::string unwritable = "/sys/kernel/notes";
  if (ws.Shell("test -f " + unwritable).ExitCode == 0) {
    const Outcome refused = ws.Tarnwall("note set " + unwritable + " hello");
    EXPECT_EQ(refused.ExitCode, 5) << refused.Err;
    // The whole standard error is compared, so the reason must appear exactly once.
    EXPECT_EQ(refused.Err, "tarnwall: cannot open " + unwritable + ": Permission denied\n");
  }
}

TEST_F(ToolScriptingTest, VersionAndBenchmark) {
  const Outcome version = ws.Tarnwall("--version");
  EXPECT_EQ(version.ExitCode, 0);
  // Only the prefix is checked, so any version 1.x passes.
  EXPECT_EQ(version.Out.rfind("tarnwall 1.", 0), 0U) << version.Out;
  const Outcome benchmark = ws.Tarnwall("benchmark");
  ASSERT_EQ(benchmark.ExitCode, 0) << benchmark.Err;
  // The benchmark reports the Argon2id settings it ran with, here the 1 pass and 8 KiB that
  // Tarnwall puts in its environment.
  EXPECT_NE(benchmark.Out.find("Argon2id 1 passes, 8 KiB"), std::string::npos) << benchmark.Out;
  // The leading spaces belong to the right-aligned columns of the benchmark table and are part of
  // the match.
  for (const char* line : {"     table  128b", "     table  256b", "   permute  128b"}) {
    EXPECT_NE(benchmark.Out.find(line), std::string::npos) << benchmark.Out;
  }
  EXPECT_NE(benchmark.Out.find("MiB/s"), std::string::npos) << benchmark.Out;
  EXPECT_NE(benchmark.Out.find("(used)"), std::string::npos) << benchmark.Out;
}

TEST_F(ToolScriptingTest, InfoAndCheckSpeakJsonWithStableFieldNames) {
  // The note is set without a passphrase; locked info must then report it as present.
  ASSERT_EQ(ws.Tarnwall("note set enc.img hello").ExitCode, 0);
  const Outcome locked = ws.Tarnwall("info --json enc.img");
  ASSERT_EQ(locked.ExitCode, 0) << locked.Err;
  // The first string is the exact start of the object: while locked, key_bits, data_area and
  // data_start_sector are null, and only the keys of the device and driver objects are checked.
  for (const char* field : {"{\"target\":\"enc.img\",\"target_type\":\"image file\",\"size_bytes\":4194304,"
                            "\"encrypted\":true,\"state\":\"locked\",\"layout\":\"removable\",\"key_bits\":null,"
                            "\"note\":true,\"data_area\":null,\"data_start_sector\":null,\"device\":{\"kind\":",
                            "\"driver\":{\"device_name\":"}) {
    EXPECT_NE(locked.Out.find(field), std::string::npos) << locked.Out;
  }
  EXPECT_EQ(locked.Out.back(), '\n');
  // The first newline must be the last character, so the output is one object on one line.
  EXPECT_EQ(locked.Out.find('\n'), locked.Out.size() - 1) << "one object on one line";

  const Outcome open = ws.Tarnwall("info --json --passphrase-fd 0 enc.img", Line(PASSPHRASE));
  // 8184 blocks of 512 bytes are 4190208 bytes; starting at sector 8 they end at sector 8192,
  // which is 4194304 bytes, the whole image.
  EXPECT_NE(open.Out.find("\"state\":\"open\",\"layout\":\"removable\",\"key_bits\":256,\"note\":true,"
                          "\"data_area\":{\"blocks\":8184,\"block_size\":512,\"bytes\":4190208},\"data_start_sector\":8"),
            std::string::npos)
      << open.Out;
  const Outcome plain = ws.Tarnwall("info --json plain.img");
  EXPECT_NE(plain.Out.find("\"encrypted\":false,\"state\":\"not encrypted\",\"layout\":null,\"key_bits\":null,\"note\":null"),
            std::string::npos)
      << plain.Out;

  const Outcome check = ws.Tarnwall("check --json --passphrase-fd 0 enc.img", Line(PASSPHRASE));
  EXPECT_EQ(check.Out, "{\"target\":\"enc.img\",\"opens\":true,\"key_bits\":256}\n");
  // With a wrong passphrase, check exits with 3 and prints no JSON object at all.
  const Outcome wrong = ws.Tarnwall("check --json --passphrase-fd 0 enc.img", Line("not the passphrase"));
  EXPECT_EQ(wrong.ExitCode, 3);
  EXPECT_EQ(wrong.Out, "");
}

TEST_F(ToolScriptingTest, InfoExplainsInPlainWordsAndKeepsIdentifiersForVerbose) {
  const Outcome plain = ws.Tarnwall("info enc.img");
  ASSERT_EQ(plain.ExitCode, 0) << plain.Err;
  EXPECT_EQ(plain.Out.rfind("target:        enc.img (image file, 4.0 MiB", 0), 0U) << plain.Out;
  for (const char* line : {"state:         encrypted, locked\n", "layout:        removable: a small plain FAT volume",
                           "key size:      unknown while locked", "note:          none\n"}) {
    EXPECT_NE(plain.Out.find(line), std::string::npos) << line << "\n" << plain.Out;
  }
  // Without --verbose, the driver's identifiers must not appear in the plain-word output.
  for (const char* identifier : {"filter:", "device:", "\\Device\\", "revision"}) {
    EXPECT_EQ(plain.Out.find(identifier), std::string::npos) << identifier << "\n" << plain.Out;
  }
  const Outcome open = ws.Tarnwall("info --passphrase-fd 0 enc.img", Line(PASSPHRASE));
  EXPECT_NE(open.Out.find("data area:     4.0 MiB (4190208 bytes) to use, 8184 blocks of 512 bytes"), std::string::npos)
      << open.Out;
  const Outcome verbose = ws.Tarnwall("info --verbose --passphrase-fd 0 enc.img", Line(PASSPHRASE));
  // --verbose adds the device kind, the filter path and the data start sector.
  for (const char* identifier : {"device:        removable disk", "filter:        \\Device\\", "data start:    sector 8"}) {
    EXPECT_NE(verbose.Out.find(identifier), std::string::npos) << identifier << "\n" << verbose.Out;
  }
}

}  // namespace
