// The NBD side of the plugin through libnbd: what it advertises, requests that are not whole
// blocks, zeroing, the blocks a layout keeps for itself, and two clients at once. Every result is
// checked again in the tool's export after the server has stopped.
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "tests/serve/serve_fixture.h"

namespace servetest {
namespace {

using NbdProtocol = ServedMediumTest;

std::size_t ZeroBlocks(const Bytes& image) {
  std::size_t count = 0;
  for (std::size_t at = 0; at + 512 <= image.size(); at += 512) {
    count += std::all_of(image.begin() + static_cast<std::ptrdiff_t>(at),
                         image.begin() + static_cast<std::ptrdiff_t>(at + 512), [](std::uint8_t b) { return b == 0; });
  }
  return count;
}

TEST_F(NbdProtocol, AdvertisesTheMediumsBlockSizeAndWhatItCanDo) {
  CreateMedium("removable", "8M");
  ASSERT_NO_FATAL_FAILURE(Serve());
  const Outcome info = workspace_.Shell("nbdinfo --json '" + server_.Uri() + "'");
  ASSERT_EQ(info.ExitCode, 0) << info.Err;
  for (const char* line : {"\"block_size_minimum\": 512", "\"can_flush\": true", "\"can_fua\": true",
                           "\"can_zero\": true", "\"can_trim\": false", "\"can_multi_conn\": true",
                           "\"is_read_only\": false", "\"export-size\": 8384512"}) {
    EXPECT_NE(info.Out.find(line), std::string::npos) << line << " not in " << info.Out;
  }
}

// A client that sends parts of blocks gets them read, changed and written back whole: the bytes
// around them stay as they were.
TEST_F(NbdProtocol, PartialBlockWritesKeepTheBytesAroundThem) {
  CreateMedium("removable", "8M");
  ASSERT_NO_FATAL_FAILURE(Serve());
  Bytes expected = Pattern(8192, 3);
  {
    NbdClient client(server_.Socket(), false);
    ASSERT_TRUE(client.Connected()) << client.LastError();
    ASSERT_TRUE(client.Write(0, expected));
    struct Piece {
      std::uint64_t Offset;
      std::size_t Length;
    };
    std::uint8_t seed = 10;
    for (const Piece piece : {Piece{510, 3}, Piece{1000, 700}, Piece{4095, 1}, Piece{5000, 3000}}) {
      const Bytes data = Pattern(piece.Length, seed++);
      ASSERT_TRUE(client.Write(piece.Offset, data, seed % 2 == 0)) << client.LastError();
      std::copy(data.begin(), data.end(), expected.begin() + static_cast<std::ptrdiff_t>(piece.Offset));
    }
    Bytes part(777);
    ASSERT_TRUE(client.Read(1234, part)) << client.LastError();
    EXPECT_TRUE(std::equal(part.begin(), part.end(), expected.begin() + 1234));
  }
  ASSERT_TRUE(server_.Stop());
  const Bytes exported = Export();
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), exported.begin()));
}

// Zeroing writes enciphered zeros: the range reads back as zeros, and the medium holds ciphertext
// there, not a hole that would read back as noise.
TEST_F(NbdProtocol, ZeroWritesEncipheredZerosNotHoles) {
  CreateMedium("removable", "8M");
  const std::size_t zeroBlocksBefore = ZeroBlocks(workspace_.Read("medium.img"));
  ASSERT_NO_FATAL_FAILURE(Serve());
  constexpr std::uint64_t OFFSET = 2 * 1024 * 1024 + 512;
  constexpr std::uint64_t LENGTH = 1024 * 1024;
  {
    NbdClient client(server_.Socket());
    ASSERT_TRUE(client.Connected()) << client.LastError();
    Bytes noise(LENGTH);
    ASSERT_TRUE(client.Read(OFFSET, noise));
    ASSERT_NE(std::count(noise.begin(), noise.end(), 0), static_cast<std::ptrdiff_t>(LENGTH));
    ASSERT_TRUE(client.Zero(OFFSET, LENGTH)) << client.LastError();
    ASSERT_TRUE(client.Flush()) << client.LastError();
    Bytes zeros(LENGTH, 0xFF);
    ASSERT_TRUE(client.Read(OFFSET, zeros));
    EXPECT_EQ(std::count(zeros.begin(), zeros.end(), 0), static_cast<std::ptrdiff_t>(LENGTH));
  }
  ASSERT_TRUE(server_.Stop());
  EXPECT_EQ(ZeroBlocks(workspace_.Read("medium.img")), zeroBlocksBefore - LENGTH / 512);
  const Bytes exported = Export();
  EXPECT_TRUE(std::all_of(exported.begin() + OFFSET, exported.begin() + OFFSET + LENGTH, [](std::uint8_t b) { return b == 0; }));
}

// The disk layout's reserved block (the encrypted copy of block 0) reads as zeros and takes only
// zeros; the floppy's boot sector and locked volume take only what they already hold. A refused
// request changes nothing, not even its blocks outside the kept ones.
TEST_F(NbdProtocol, BlocksTheLayoutKeepsAreRefusedUnlessUnchanged) {
  for (const char* layout : {"disk", "floppy"}) {
    SCOPED_TRACE(layout);
    const bool disk = std::string(layout) == "disk";
    CreateMedium(layout, disk ? "8M" : "1440K");
    ASSERT_NO_FATAL_FAILURE(Serve());
    Bytes head(64 * 512);
    Bytes same = head;
    {
      NbdClient client(server_.Socket());
      ASSERT_TRUE(client.Connected()) << client.LastError();
      ASSERT_TRUE(client.Read(0, head));
      // The disk layout shows its reserved block as a zero block among the first ones; the floppy
      // keeps block 0 (its boot sector) and the reserved sectors its boot sector names.
      std::size_t kept = 0;
      if (disk) {
        for (std::size_t block = 1; block < 64 && kept == 0; ++block) {
          if (std::all_of(head.begin() + static_cast<std::ptrdiff_t>(block * 512),
                          head.begin() + static_cast<std::ptrdiff_t>(block * 512 + 512), [](std::uint8_t b) { return b == 0; })) {
            kept = block;
          }
        }
        ASSERT_NE(kept, 0u);
      }
      Bytes changed = head;
      changed[kept * 512 + 11] ^= 0x5A;
      std::fill(changed.begin() + 40 * 512, changed.end(), 0xA5);
      EXPECT_FALSE(client.Write(0, changed));
      EXPECT_EQ(client.LastErrno(), EPERM) << client.LastError();
      Bytes after(head.size());
      ASSERT_TRUE(client.Read(0, after));
      EXPECT_TRUE(after == head) << "a refused write changed the medium";
      same = head;
      std::fill(same.begin() + 40 * 512, same.end(), 0xA5);
      EXPECT_TRUE(client.Write(0, same)) << client.LastError();
      ASSERT_TRUE(client.Read(0, after));
      EXPECT_TRUE(after == same);
    }
    ASSERT_TRUE(server_.Stop());
    const Bytes exported = Export();
    EXPECT_TRUE(std::equal(same.begin(), same.end(), exported.begin()));
  }
}

// Two connections writing at the same time, each its own interleaved stripes, and each reading
// the other's.
TEST_F(NbdProtocol, TwoClientsAtOnce) {
  CreateMedium("removable", "16M");
  ASSERT_NO_FATAL_FAILURE(Serve());
  constexpr std::size_t STRIPE = 64 * 1024;
  constexpr int STRIPES = 64;
  auto stripeOf = [](int client, int index) { return Pattern(STRIPE, static_cast<std::uint8_t>(client * 100 + index)); };
  auto offsetOf = [](int client, int index) { return std::uint64_t(2 * index + client) * STRIPE; };
  NbdClient first(server_.Socket());
  NbdClient second(server_.Socket());
  ASSERT_TRUE(first.Connected() && second.Connected());
  bool wrote[2] = {true, true};
  auto writer = [&](NbdClient& client, int id) {
    for (int i = 0; i < STRIPES; ++i) wrote[id] = client.Write(offsetOf(id, i), stripeOf(id, i)) && wrote[id];
  };
  std::thread one(writer, std::ref(first), 0);
  std::thread two(writer, std::ref(second), 1);
  one.join();
  two.join();
  ASSERT_TRUE(wrote[0] && wrote[1]) << first.LastError() << second.LastError();
  for (int i = 0; i < STRIPES; ++i) {
    Bytes data(STRIPE);
    ASSERT_TRUE(first.Read(offsetOf(1, i), data));
    ASSERT_TRUE(data == stripeOf(1, i)) << "stripe " << i << " of the second client";
    ASSERT_TRUE(second.Read(offsetOf(0, i), data));
    ASSERT_TRUE(data == stripeOf(0, i)) << "stripe " << i << " of the first client";
  }
}

}  // namespace
}  // namespace servetest
