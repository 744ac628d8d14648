// Feeds media blocks built from arbitrary bytes to the AV process's receiving
// half: straight into the reassembly of access units (with a small buffer, so
// that frames outgrow it), and through the entrance, the receive queues and
// the output steps on a simulated clock. The first byte picks the jitter
// buffer length; then each record is either raw bytes taken as a block or a
// head built from a few fields (frame number, piece count and index, payload
// length, kind, stream and media bytes, a length that may disagree with the
// head). Every frame handed on must lie inside its buffer, and the state must
// stay inside its bounds.
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/ZQByteOrder.h"
#include "transport/av/ZQAVProcessRecv.h"

namespace {

constexpr uint32_t kSmallCapacity = 4096;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
};

class CheckingSink : public IAvRecvSink {
 public:
  explicit CheckingSink(uint32_t capacity) : m_capacity(capacity) {}
  void OnVideoPacketRecv(int streamIndex, const uint8_t* data, int len, int, int noLoss, int frameGap) override {
    Check(streamIndex == 0 && data != nullptr && len >= 0 && static_cast<uint32_t>(len) <= m_capacity);
    Check((noLoss == 0 || noLoss == 1) && (frameGap == 0 || frameGap == 1));
    if (len > 0) {
      volatile uint8_t last = data[len - 1];  // the whole frame is readable
      (void)last;
    }
  }
  void OnAudioPacketRecv(int streamIndex, const uint8_t* data, int len, int) override {
    Check(streamIndex == 0 && data != nullptr && len >= 0 && len <= kAvRecvPackPayloadBytes - kAvRecvHeadBytes);
    if (len > 0) {
      volatile uint8_t last = data[len - 1];
      (void)last;
    }
  }

 private:
  uint32_t m_capacity;
};

std::vector<uint8_t> NextBlock(Reader& r) {
  const uint8_t mode = r.Byte();
  if (mode & 1) {
    const size_t len = r.Word() % 2100;
    std::vector<uint8_t> raw;
    for (size_t i = 0; i < len && r.n > 0; ++i) raw.push_back(r.Byte());
    return raw;
  }
  const uint32_t frame = r.Byte() % 8;
  const uint16_t count = r.Byte() % 6;
  const uint16_t index = r.Byte() % 7;
  const uint32_t payloadLen = r.Word() % 2100;
  const uint8_t odd = r.Byte();
  std::vector<uint8_t> b(kAvRecvHeadBytes + payloadLen, static_cast<uint8_t>(frame + index));
  // A payload length that disagrees with the block now and then.
  zqwire::PutLe32(&b[0], (odd & 0x10) ? payloadLen + (odd >> 5) : payloadLen);
  zqwire::PutLe32(&b[12], frame * 40u);
  zqwire::PutLe32(&b[16], (odd & 0x08) ? 0xFFFFFFF0u + frame * 40u : frame * 40u);
  zqwire::PutLe32(&b[20], frame);
  zqwire::PutLe16(&b[24], count);
  zqwire::PutLe16(&b[26], index);
  b[28] = (odd & 0x01) ? 3 : kAvRecvKindMedia;
  b[29] = (odd & 0x02) ? 1 : 0;
  b[30] = (mode & 2) ? 0 : 1;
  b[31] = 0;
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Reader r{data, size};
  const int jitterMs = (r.Byte() % 4) * 100;

  T_AvReassembly direct{};
  if (AvReassembly_Create(&direct, kSmallCapacity) != 0) return 0;
  CheckingSink smallSink(kSmallCapacity);

  static CAVProcessRecv* s_recv = new CAVProcessRecv();
  CAVProcessRecv& recv = *s_recv;
  CheckingSink sink(kAvRecvFrameBufBytes);
  Check(recv.Create(jitterMs, &sink) == 1);

  uint32_t now = 0xFFFFF000u;  // the tick wraps on the way
  while (r.n > 0) {
    const std::vector<uint8_t> b = NextBlock(r);
    const uint8_t* p = b.empty() ? nullptr : b.data();
    const int64_t len = static_cast<int64_t>(b.size());
    AvReassembly_Input(&direct, p, len, &smallSink);
    Check(direct.length <= direct.capacity && direct.first <= 1);

    const int32_t len32 = static_cast<int32_t>(b.size());
    const int entered = (b.size() > 30 && b[30] == 0) ? recv.EnterAudio(p, len32, 1, now)
                                                      : recv.EnterVideo(p, len32, 1, now);
    Check(entered <= kAvEnterQueued && entered >= kAvEnterExhausted);
    for (int i = 0; i < 64; ++i) {
      if (recv.VideoOutputStep(now, nullptr) != kAvOutputAgain) break;
    }
    for (int i = 0; i < 64; ++i) {
      if (recv.AudioOutputStep(now, nullptr) != kAvOutputAgain) break;
    }
    Check(recv.Reassembly().length <= recv.Reassembly().capacity);
    now += 7;
  }
  // Let the buffers run dry, then end both output steps.
  for (int ms = 0; ms < 3000; ms += 10) {
    now += 10;
    for (int i = 0; i < 64; ++i) {
      if (recv.VideoOutputStep(now, nullptr) != kAvOutputAgain) break;
    }
    for (int i = 0; i < 64; ++i) {
      if (recv.AudioOutputStep(now, nullptr) != kAvOutputAgain) break;
    }
  }
  recv.Destroy();
  AvReassembly_Destroy(&direct);
  return 0;
}
