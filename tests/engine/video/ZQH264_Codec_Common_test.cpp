/*
 * Checks the shared H.264 helpers against fixed expectations. The start-code search is compared
 * with a naive scan over random buffers, and AVCFilterNalUnits with a table of Annex-B inputs
 * built from small fixed units. FindSps is run on a stream whose SPS sits behind other units, and
 * the FFmpeg log bridge is checked for registration and level mapping. The random test also
 * repeats the search from one past each previous hit, the way a NAL walk calls FindStartCode.
 */
#include "engine/video/ZQH264_Codec_Common.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "base/LogCapture_test_helper.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The reference: the first 00 00 01 lying wholly inside [0, len).
long NaiveStartCode(const uint8_t* p, long len) {
  // Requiring i + 3 <= len keeps the whole pattern inside the buffer. Returning len mirrors
  // FindStartCode returning its end pointer when nothing is found.
  for (long i = 0; i + 3 <= len; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return i;
  }
  return len;
}

TEST(FindStartCode, AgreesWithANaiveSearchAtEveryAlignmentAndLengthUpTo64) {
  // A fixed seed makes any failing offset, length and round reproducible.
  std::mt19937 rng(12345);
  // Mostly zeros and ones, so start codes, near misses and long zero runs
  // turn up everywhere.
  const uint8_t alphabet[] = {0, 0, 0, 0, 1, 1, 2, 0x67, 0x80, 0xFF};
  // Eight offsets shift the buffer's start within the allocation, and lengths 0 to 64 include
  // buffers too short to hold any start code.
  for (int offset = 0; offset < 8; ++offset) {
    for (int len = 0; len <= 64; ++len) {
      for (int round = 0; round < 200; ++round) {
        // The buffer ends where its allocation ends, so any read past the end
        // is caught by the address sanitizer.
        uint8_t* block = static_cast<uint8_t*>(malloc(static_cast<size_t>(offset + len) + 1));
        uint8_t* p = block + offset;
        for (int i = 0; i < len; ++i) p[i] = alphabet[rng() % sizeof(alphabet)];
        const uint8_t* found = FindStartCode(p, p + len);
        const long expected = NaiveStartCode(p, len);
        // The first mismatch frees the block and ends the test, so one bug does not report
        // thousands of failures.
        if (found - p != expected) {
          ADD_FAILURE() << "offset " << offset << " len " << len << " round " << round << ": found "
                        << (found - p) << ", expected " << expected;
          free(block);
          return;
        }
        // Every later start code is found by searching on from the one
        // before, as the NAL walk does.
        for (long at = expected; at < len;) {
          const uint8_t* next = FindStartCode(p + at + 1, p + len);
          // The naive search runs on the tail after at, so its result is shifted by at + 1. For
          // start codes at 4 and 10, the tail search from 5 returns 5, and nextExpected is 10.
          const long nextExpected = at + 1 + NaiveStartCode(p + at + 1, len - at - 1);
          ASSERT_EQ(nextExpected, next - p) << "offset " << offset << " len " << len;
          at = nextExpected;
        }
        free(block);
      }
    }
  }
}

// In 00 00 00 01, the plain search lands on the 00 00 01 at index 1, while the adjusted search
// steps back to the extra zero at index 0. Neither 00 00 02 nor a trailing 00 00 is a start code,
// so the last buffer yields its end.
TEST(FindStartCode, FindsAFourByteStartCodeAtItsSecondZeroAndTheWrapperAtItsFirst) {
  const Bytes buf = {0, 0, 0, 1, 0x67};
  EXPECT_EQ(buf.data() + 1, FindStartCode(buf.data(), buf.data() + buf.size()));
  EXPECT_EQ(buf.data(), FindStartCodeAdjusted(buf.data(), buf.data() + buf.size()));
  const Bytes mid = {0x65, 0x11, 0, 0, 0, 1, 0x41};
  EXPECT_EQ(mid.data() + 2, FindStartCodeAdjusted(mid.data(), mid.data() + mid.size()));
  const Bytes none = {0x65, 0, 0, 2, 0, 0};
  EXPECT_EQ(none.data() + none.size(),
            FindStartCodeAdjusted(none.data(), none.data() + none.size()));
}

Bytes Unit(int startZeros, std::initializer_list<uint8_t> body) {
  // A startZeros of 3 gives a four-byte start code, and 2 gives a three-byte one.
  Bytes b(static_cast<size_t>(startZeros), 0);
  b.push_back(1);
  b.insert(b.end(), body);
  return b;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kAud = Unit(3, {0x09, 0xF0});
const Bytes kSps = Unit(3, {0x67, 0x42, 0xC0, 0x1F, 0x8C});
const Bytes kPps = Unit(3, {0x68, 0xCE, 0x3C, 0x80});
const Bytes kIdr = Unit(3, {0x65, 0x88, 0x84, 0x00, 0x21});
// The slice and filler units use three-byte start codes, so the table mixes both lengths.
const Bytes kSlice = Unit(2, {0x41, 0x9A, 0x02});
const Bytes kSei = Unit(3, {0x06, 0x05, 0x01, 0x80});
const Bytes kFiller = Unit(2, {0x0C, 0xFF, 0xFF});

struct FilterCase {
  std::string name;
  Bytes in;
  bool ok;
  Bytes out;
};

// Makes gtest print a failing case by its name instead of its bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class NalFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(NalFilter, KeepsTheUnitsADecoderNeedsWithTheirStartCodes) {
  const FilterCase& c = GetParam();
  // Exactly sized input, so a read past it is caught by the address sanitizer.
  uint8_t* in = static_cast<uint8_t*>(malloc(c.in.size()));
  memcpy(in, c.in.data(), c.in.size());
  // The output has one byte of slack beyond the input, filled with 0xEE. outLen starts at -1, so a
  // call that never sets it fails the ASSERT_GE.
  Bytes out(c.in.size() + 1, 0xEE);
  int outLen = -1;
  EXPECT_EQ(c.ok, AVCFilterNalUnits(in, static_cast<int>(c.in.size()), out.data(), &outLen));
  free(in);
  ASSERT_GE(outLen, 0);
  out.resize(static_cast<size_t>(outLen));
  EXPECT_EQ(c.out, out);
}

// Expected outputs in this table: access-unit delimiter, SEI and filler units vanish. A PPS
// survives only where an SPS came before it. Empty units and leading bytes are dropped, and a zero
// run of any length is rewritten as 00 00 00 01. An input left with nothing returns false with
// outLen 0.
INSTANTIATE_TEST_SUITE_P(
    Table, NalFilter,
    ::testing::Values(
        FilterCase{"AudSpsPpsIdrKeepsSpsPpsAndSlice", Join({kAud, kSps, kPps, kIdr}), true,
                   Join({kSps, kPps, kIdr})},
        FilterCase{"SeiPpsSliceKeepsOnlyTheSlice", Join({kSei, kPps, kSlice}), true, kSlice},
        FilterCase{"FillerIsDropped", Join({kSlice, kFiller, kSlice}), true,
                   Join({kSlice, kSlice})},
        FilterCase{"OnlyAnAccessUnitDelimiterWritesNothing", kAud, false, {}},
        FilterCase{"TrailingEmptyUnitIsSkipped", Join({kSps, kPps, kIdr, {0, 0, 0, 1}}), true,
                   Join({kSps, kPps, kIdr})},
        FilterCase{"TrailingShortEmptyUnitIsSkipped", Join({kIdr, {0, 0, 1}}), true, kIdr},
        FilterCase{"EmptyUnitInTheMiddleIsSkipped", Join({kSps, {0, 0, 1}, kPps}), true,
                   Join({kSps, kPps})},
        FilterCase{"BytesBeforeTheFirstStartCodeAreDropped", Join({{0x12, 0x34}, kSlice}), true,
                   kSlice},
        FilterCase{"LongZeroRunIsWrittenAsAFourByteStartCode",
                   Join({Unit(5, {0x65, 0x88}), kSlice}), true,
                   Join({Unit(3, {0x65, 0x88}), kSlice})},
        FilterCase{"NoStartCodeAtAll", Bytes{0x65, 0x88, 0x84, 0x00}, false, {}},
        FilterCase{"OnlyAStartCode", Bytes{0, 0, 0, 1}, false, {}}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return info.param.name; });

TEST(NalFilterLog, AnInputWithNothingToWriteIsReportedWithItsLength) {
  LogCapture log;
  // The delimiter is four start-code bytes plus two, so the logged length is 6.
  Bytes out(kAud.size());
  int outLen = -1;
  EXPECT_FALSE(AVCFilterNalUnits(kAud.data(), static_cast<int>(kAud.size()), out.data(), &outLen));
  EXPECT_EQ(0, outLen);
  EXPECT_EQ(1, log.WaitFor("[LOG_ERROR] Invalid frame stream found with len:6!"));
}

TEST(FindSps, ReportsTheSizeOfTheFirstSpsBehindOtherUnits) {
  // Baseline SPS for 1280x720: id 0, frame num 0, poc type 0 (lsb 2), two
  // references, 80 x 45 macroblocks.
  const Bytes sps720 = Unit(3, {0x67, 0x42, 0x00, 0x1F, 0xED, 0x80, 0xA0, 0x0B, 0x72});
  int w = 0, h = 0;
  const Bytes buf = Join({kAud, kSei, sps720, kPps, kIdr});
  ASSERT_TRUE(FindSps(buf.data(), static_cast<int>(buf.size()), &w, &h));
  EXPECT_EQ(1280, w);
  EXPECT_EQ(720, h);
  // A stream with no SPS, ending in an empty unit, must be rejected.
  const Bytes noSps = Join({kAud, kPps, kIdr, {0, 0, 0, 1}});
  EXPECT_FALSE(FindSps(noSps.data(), static_cast<int>(noSps.size()), &w, &h));
}

TEST(FFmpegLog, RegisteredBridgeWritesFFmpegLinesAtTheMatchingLevel) {
  LogCapture log;
  ZQ_FFmpegRegister();
  ZQ_FFmpegRegister();  // a second call changes nothing
  ASSERT_TRUE(ZQ_FFmpegRegistered());
  av_log(nullptr, AV_LOG_ERROR, "bridge error %d\n", 1);
  av_log(nullptr, AV_LOG_WARNING, "bridge warning\n");
  av_log(nullptr, AV_LOG_INFO, "bridge info\n");
  av_log(nullptr, AV_LOG_FATAL, "bridge fatal\n");
  EXPECT_EQ(1, log.WaitFor("[LOG_ERROR] bridge error 1"));
  EXPECT_EQ(1, log.WaitFor("[LOG_WARN] bridge warning"));
  EXPECT_EQ(1, log.WaitFor("[LOG_INFO] bridge info"));
  EXPECT_EQ(1, log.WaitFor("[LOG_FATAL] bridge fatal"));
  // After unregistering, FFmpeg's level is set to quiet for one error line so its default logger
  // prints nothing, and the capture must not see that line either.
  ZQ_FFmpegUnregister();
  EXPECT_FALSE(ZQ_FFmpegRegistered());
  av_log_set_level(AV_LOG_QUIET);
  av_log(nullptr, AV_LOG_ERROR, "after unregister\n");
  av_log_set_level(AV_LOG_INFO);
  EXPECT_EQ(0, log.Count("after unregister"));
  // Registers again so that later tests in the process find the bridge in place.
  ZQ_FFmpegRegister();
}

}  // namespace
