// Frame synchroniser and decoder, driven with byte streams and no thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sbus_frames.hpp"

using namespace sbus_test;

namespace {

struct DecodeCase
{
  std::string name;
  sbus::Frame frame;
  sbus::Channels channels;
  int status;
};

class Decode : public ::testing::TestWithParam<DecodeCase>
{
};

TEST_P(Decode, ChannelsAndStatus)
{
  const auto & c = GetParam();
  sbus::Channels got;
  got.fill(0xFFFF);  // every channel must be written
  EXPECT_EQ(sbus::decode_frame(c.frame, got), c.status);
  EXPECT_EQ(got, c.channels);
}

sbus::Channels ramp()
{
  // A different value on every channel, with bits set across byte borders.
  sbus::Channels c;
  for (int k = 0; k < 16; ++k) {
    c[k] = static_cast<uint16_t>((k * 131 + 7) * 37 % 2048);
  }
  return c;
}

INSTANTIATE_TEST_SUITE_P(
  Frames, Decode,
  ::testing::Values(
    DecodeCase{"centred", kCentred, all(992), 1},
    DecodeCase{"driving", kDriving, driving_channels(), 1},
    DecodeCase{"driving_failsafe", with_flags(kDriving, 0x08), driving_channels(), 0},
    DecodeCase{"lost_and_failsafe", with_flags(kCentred, 0x0C), all(992), -1},
    DecodeCase{"lost", with_flags(kCentred, 0x04), all(992), -1},
    DecodeCase{"digital_channel_bits_ignored", with_flags(kCentred, 0x03), all(992), 1},
    DecodeCase{"unused_flag_bits_ignored", with_flags(kCentred, 0xF3), all(992), 1},
    DecodeCase{"all_max", pack(all(0x7FF)), all(2047), 1},
    // Flags byte full: channel 15 must not pick up bits of byte 23.
    DecodeCase{"all_max_flags_full", pack(all(0x7FF), 0xFF), all(2047), -1},
    DecodeCase{"all_zero", pack(all(0)), all(0), 1}, DecodeCase{"ramp", pack(ramp()), ramp(), 1}),
  [](const auto & info) { return info.param.name; });

TEST(DecodeFrame, WorkedFramesMatchPacker)
{
  // The packer used for the other streams agrees with the reference bytes.
  EXPECT_EQ(pack(all(992)), kCentred);
  EXPECT_EQ(pack(driving_channels()), kDriving);
}

// Synchroniser: chunks are appended one after another, as the reader does.
struct SyncCase
{
  std::string name;
  std::vector<Bytes> chunks;
  std::vector<Bytes> frames;  // accepted frames, in order
  Bytes rest;                 // buffer after the last chunk
  bool header_found;          // result of the last call
};

class Sync : public ::testing::TestWithParam<SyncCase>
{
};

TEST_P(Sync, FramesAndRemainder)
{
  const auto & c = GetParam();
  std::vector<uint8_t> buffer;
  std::vector<Bytes> frames;
  bool found = true;
  for (const auto & chunk : c.chunks) {
    buffer.insert(buffer.end(), chunk.begin(), chunk.end());
    found = sbus::sync_frames(
      buffer, [&](const uint8_t * f) { frames.emplace_back(f, f + sbus::kFrameSize); });
    ASSERT_LE(buffer.size(), sbus::kFrameSize - 1);
  }
  EXPECT_EQ(frames, c.frames);
  EXPECT_EQ(buffer, c.rest);
  EXPECT_EQ(found, c.header_found);
}

Bytes filler(std::size_t n, uint8_t v = 0xAA) { return Bytes(n, v); }

Bytes slice(const sbus::Frame & f, std::size_t from, std::size_t to)
{
  return Bytes(f.begin() + static_cast<long>(from), f.begin() + static_cast<long>(to));
}

std::vector<Bytes> one_by_one(const Bytes & b)
{
  std::vector<Bytes> r;
  for (uint8_t x : b) {
    r.push_back({x});
  }
  return r;
}

const sbus::Frame kZero = pack(all(0));
const Bytes kCentredB = bytes(kCentred);
const Bytes kDrivingB = bytes(kDriving);
const Bytes kPartial = slice(kDriving, 0, 10);

// Starting unaligned in the all-992 frame, its 0x0F at byte 10 has a 0x00
// 24 places on (byte 9 of an all-zero frame): taken as a frame, swallowing
// the start of the true frame; the next true header realigns.
const Bytes kUnaligned = cat({slice(kCentred, 8, 25), bytes(kZero), kDrivingB});
const Bytes kFalseFrame = cat({slice(kCentred, 10, 25), slice(kZero, 0, 10)});

sbus::Frame bad_footer(sbus::Frame f)
{
  f[24] = 0x01;
  return f;
}

INSTANTIATE_TEST_SUITE_P(
  Streams, Sync,
  ::testing::Values(
    SyncCase{"one_frame", {kCentredB}, {kCentredB}, {}, true},
    SyncCase{"24_bytes_untouched", {filler(24)}, {}, filler(24), true},
    SyncCase{
      "24_bytes_of_a_frame_untouched", {slice(kCentred, 0, 24)}, {}, slice(kCentred, 0, 24), true},
    SyncCase{
      "frame_completed_by_next_chunk", {slice(kDriving, 0, 24), {0x00}}, {kDrivingB}, {}, true},
    SyncCase{"frame_byte_by_byte", one_by_one(kDrivingB), {kDrivingB}, {}, true},
    SyncCase{"25_bytes_without_header", {filler(25)}, {}, {}, false},
    SyncCase{"largest_chunk_without_header", {filler(24), filler(512, 0x00)}, {}, {}, false},
    SyncCase{"junk_then_frame", {cat({filler(3), kCentredB})}, {kCentredB}, {}, true},
    SyncCase{"short_candidate_waits_at_front", {cat({filler(20), kPartial})}, {}, kPartial, true},
    SyncCase{
      "two_frames_in_one_chunk", {cat({kCentredB, kDrivingB})}, {kCentredB, kDrivingB}, {}, true},
    SyncCase{"frame_then_partial", {cat({kCentredB, kPartial})}, {kCentredB}, kPartial, true},
    SyncCase{"wrong_footer_skipped",
             {cat({bytes(bad_footer(kDriving)), kCentredB})},
             {kCentredB},
             {},
             true},
    SyncCase{"unaligned_start_recovers",
             {cat({slice(kCentred, 5, 25), kDrivingB})},
             {kDrivingB},
             {},
             true},
    SyncCase{"false_header_while_unaligned", {kUnaligned}, {kFalseFrame, kDrivingB}, {}, true},
    SyncCase{"frames_then_no_header", {kCentredB, filler(25)}, {kCentredB}, {}, false}),
  [](const auto & info) { return info.param.name; });

TEST(SyncFrames, HeaderInsideAlignedStreamDoesNoHarm)
{
  // kCentred carries 0x0F in bytes 10 and 21; a long aligned run loses nothing.
  Bytes stream;
  for (int i = 0; i < 40; ++i) {
    stream.insert(stream.end(), kCentred.begin(), kCentred.end());
  }
  std::vector<uint8_t> buffer;
  int frames = 0;
  for (std::size_t off = 0; off < stream.size(); off += 512) {
    const std::size_t n = std::min<std::size_t>(512, stream.size() - off);
    buffer.insert(buffer.end(), stream.begin() + static_cast<long>(off),
                  stream.begin() + static_cast<long>(off + n));
    sbus::sync_frames(buffer, [&](const uint8_t *) { ++frames; });
  }
  EXPECT_EQ(frames, 40);
  EXPECT_TRUE(buffer.empty());
}

}  // namespace
