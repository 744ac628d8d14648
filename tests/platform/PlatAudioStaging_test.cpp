/*
 * Checks AudioStaging, which takes byte fragments or zero-filled holes and hands them back as
 * packets of whole frames that the caller reads and then releases. SetUp gives every test 4-byte
 * frames and a 480-frame period before any Put. The tests cover how packets split at the period,
 * how holes come out, the rule that data and a hole never share a packet, and how leftover or
 * incomplete frames carry over to later calls.
 */
#include "platform/PlatAudioStaging.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr uint32_t kFrameBytes = 4;  // 16-bit stereo
constexpr uint32_t kPeriod = 480;

// Byte i holds first + i modulo 256, so any reordering or offset shows up; e.g. first 7 gives 7,
// 8, 9, and so on.
std::vector<uint8_t> Counting(size_t bytes, uint8_t first = 0) {
  std::vector<uint8_t> v(bytes);
  for (size_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

class AudioStagingTest : public ::testing::Test {
 protected:
  void SetUp() override { staging.Configure(kFrameBytes, kPeriod); }

  // Takes every packet and returns the bytes in order with their frame counts.
  std::vector<uint8_t> Drain(std::vector<uint32_t>* sizes) {
    std::vector<uint8_t> out;
    // Each packet is released in full before the next size is asked for; a size of 0 ends the
    // drain.
    for (uint32_t n = staging.NextPacketFrames(); n > 0; n = staging.NextPacketFrames()) {
      sizes->push_back(n);
      out.insert(out.end(), staging.PacketData(), staging.PacketData() + n * kFrameBytes);
      staging.Release(n);
    }
    return out;
  }

  plat::AudioStaging staging;
};

TEST_F(AudioStagingTest, LargeFragmentComesOutInPacketsOfAtMostOnePeriodInOrder) {
  // 2 * 480 + 100 = 1060 frames, 4240 bytes, which must come out as 480, 480 and 100.
  const auto bytes = Counting((2 * kPeriod + 100) * kFrameBytes);
  ASSERT_TRUE(staging.Put(bytes.data(), bytes.size()));
  std::vector<uint32_t> sizes;
  EXPECT_EQ(Drain(&sizes), bytes);
  EXPECT_EQ(sizes, (std::vector<uint32_t>{kPeriod, kPeriod, 100}));
}

TEST_F(AudioStagingTest, HoleComesOutAsZerosWithTheSilentFlagOverOldBytes) {
  const std::vector<uint8_t> loud(kPeriod * kFrameBytes, 0xAB);
  ASSERT_TRUE(staging.Put(loud.data(), loud.size()));
  EXPECT_EQ(staging.PacketFlags(), 0u);
  staging.Release(kPeriod);

  // A null pointer stages a hole of that many bytes instead of data.
  ASSERT_TRUE(staging.Put(nullptr, loud.size()));
  ASSERT_EQ(staging.NextPacketFrames(), kPeriod);
  EXPECT_EQ(staging.PacketFlags(), plat::kAudioPacketSilent);
  const std::vector<uint8_t> packet(staging.PacketData(), staging.PacketData() + loud.size());
  EXPECT_EQ(packet, std::vector<uint8_t>(loud.size(), 0));
}

TEST_F(AudioStagingTest, DataAndHoleNeverShareAPacket) {
  const auto bytes = Counting(100 * kFrameBytes);
  ASSERT_TRUE(staging.Put(bytes.data(), bytes.size()));
  // While data is staged, a hole is refused but more data is accepted; once the data is released,
  // a hole is taken and then data is refused.
  EXPECT_FALSE(staging.CanPut(true));
  EXPECT_FALSE(staging.Put(nullptr, 16));
  EXPECT_TRUE(staging.CanPut(false));
  staging.Release(100);
  EXPECT_TRUE(staging.Put(nullptr, 16));
  EXPECT_FALSE(staging.Put(bytes.data(), bytes.size()));
}

TEST_F(AudioStagingTest, PartlyReleasedPacketReturnsItsRestFirst) {
  const auto bytes = Counting(kPeriod * kFrameBytes);
  ASSERT_TRUE(staging.Put(bytes.data(), bytes.size()));
  // Releasing 100 of 480 frames leaves 380, and the 50 new frames join them in one packet of 430.
  staging.Release(100);
  const auto more = Counting(50 * kFrameBytes, 7);
  ASSERT_TRUE(staging.Put(more.data(), more.size()));
  std::vector<uint32_t> sizes;
  std::vector<uint8_t> expected(bytes.begin() + 100 * kFrameBytes, bytes.end());
  expected.insert(expected.end(), more.begin(), more.end());
  EXPECT_EQ(Drain(&sizes), expected);
  EXPECT_EQ(sizes, (std::vector<uint32_t>{kPeriod - 100 + 50}));
}

TEST_F(AudioStagingTest, IncompleteFrameWaitsForTheRestOfItsBytes) {
  // 43 bytes make 10 whole frames; the last 3 bytes wait until one more byte completes frame 11.
  const auto bytes = Counting(10 * kFrameBytes + 3);
  ASSERT_TRUE(staging.Put(bytes.data(), bytes.size()));
  EXPECT_EQ(staging.NextPacketFrames(), 10u);
  staging.Release(10);
  EXPECT_EQ(staging.NextPacketFrames(), 0u);
  const uint8_t last = 0x5A;
  ASSERT_TRUE(staging.Put(&last, 1));
  ASSERT_EQ(staging.NextPacketFrames(), 1u);
  EXPECT_EQ(staging.PacketData()[0], bytes[10 * kFrameBytes]);
  EXPECT_EQ(staging.PacketData()[3], last);
}

}  // namespace
