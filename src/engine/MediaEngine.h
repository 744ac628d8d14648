// The media engine: pictures and PCM chunks in, H.264 access units and AAC
// frames out to the transport, and on request recorded to a transport-stream
// file.
//
// The application owns exactly one engine (a CTerminal) for the life of its
// main dialog. Between Create and Close the engine is open: one connection,
// with its encoders (Quick Sync if the machine has it and it opens, else
// NVENC, else x264; x264 is opened in any case and encodes whenever hardware
// encoding is switched off), six H.264 decoders and six AAC objects for the
// receiving operations, the 60-element video queue and "VideoEncodeThr",
// and the terminal online. It can be opened and closed any number of times.
//
// The engine is the terminal's owner: the transport asks it through
// CZQTermCmdIFace to drop pictures (SetFrameDropInterval) and to make a key
// frame (OnRemoteIdrRequest).
//
// Video (MediaEngineVideo.cpp): SendVideoData takes a desktop picture (BGR24
// with its region of interest, placed on a black canvas of the encoder's
// aspect ratio) or a camera frame, applies the frame-drop rule, scales and
// converts it straight into a free queue element; "VideoEncodeThr" encodes
// the elements, records each access unit while recording, and hands it to
// the terminal.
// Audio (MediaEngineAudio.cpp): SendAudioData encodes one 4096-byte PCM chunk
// into ADTS frames with AAC object 0, records each (once the recording's
// first video access unit has set its time base) and sends it.
//
// Locks, outermost first: main, audio, video, then the terminal's. Create
// holds main; Close holds all three while it takes the terminal offline and
// joins the encode thread, which takes no engine lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/Queue.h"
#include "base/ZQThread.h"
#include "engine/audio/ZQAudioFdkAac.h"
#include "engine/picture/ZQBmpZoom.h"
#include "engine/video/ZQEncoderParams.h"
#include "engine/video/ZQNvi264_Encoder.h"
#include "engine/video/ZQQsv264_Encoder.h"
#include "engine/record/ZQTsMux.h"
#include "engine/video/ZQX264_Decoder.h"
#include "engine/video/ZQX264_Encoder.h"
#include "transport/av/ZQTermCmdIFace.h"
#include "transport/av/ZQTerminal.h"

struct AVFrame;

// The descriptor of a desktop picture. The engine reads only the region.
struct GdiFrameDesc {
  int32_t x;          // region of interest, pixels inside the picture
  int32_t y;
  int32_t width;
  int32_t height;
  uint8_t frameRate;  // low byte of the capture frame rate
  uint8_t flag;       // always 1
  int32_t firstFrame; // 1 on the first picture after each start of the capture timer
};

constexpr int kEngineStreams = 6;                   // received streams with a decoder and an AAC object
constexpr int kEngineVideoPacks = 60;               // video queue elements
constexpr int kEngineVideoPackHeadBytes = 36;       // element head before the picture
constexpr int kEngineVideoPackBytes = 3110440;      // head + an I420 picture of up to 1920 x 1080
constexpr int kEngineHwPackExtraBytes = 1064;       // hardware element: frame size + this
constexpr int kEngineVideoDecOutBytes = 6220800;    // one decoded picture per stream
constexpr int kEngineAudioDecOutBytes = 8192;       // PCM re-blocking buffer per stream
constexpr int kEngineAudioStreamBufBytes = 2048;    // one AacFrameList
constexpr int kEnginePcmBlockBytes = 4096;          // decoded PCM blocks handed to OnAudioFrameDecoded
constexpr int kEngineKeyPeriodSec = 5;              // x264's forced key-frame period
// The encode thread's longest wait with nothing queued. It is woken at once
// by every queued picture and by the stop, so this bound only limits how long
// a missed wake-up could hold a picture.
constexpr uint32_t kEngineEncodeIdleMs = 100;
constexpr uint32_t kEngineEncodePollMs = 2;         // its poll when that event could not be made

// Video queue element types.
constexpr uint32_t kEnginePackConvertFailed = 10001;
constexpr uint32_t kEnginePackPicture = 10002;
constexpr uint32_t kEnginePackQuit = 10004;

// The steps of Create that can fail, for the fault seam (tests only).
enum EngineCreateStep : int {
  kEngineStepVideoStreamBuf = 0,
  kEngineStepAudioStreamBuf,
  kEngineStepVideoDecOut,   // with the stream index
  kEngineStepAudioDecOut,   // with the stream index
  kEngineStepX264Open,
  kEngineStepDecoderOpen,   // with the stream index
  kEngineStepAacOpen,       // with the stream index
  kEngineStepVideoQueue,
  kEngineStepEncodeThread,
  kEngineStepCount
};
// Non-zero: step `step` (for stream `index` where it has one, else 0) fails.
typedef int (*EngineCreateFaultFn)(void* user, int step, int index);
// Whether a hardware encoder is there (the Quick Sync and NVENC probes).
typedef bool (*EngineHwProbeFn)();

// The canvas a desktop region of `rw` x `rh` is placed on for an encoder of
// `encW` x `encH`: at least the region, of the encoder's aspect ratio to
// within multiples of 16 and 8. Unsigned arithmetic throughout.
void MediaEngine_CanvasSize(uint32_t rw, uint32_t rh, uint32_t encW, uint32_t encH, uint32_t* canvasW,
                            uint32_t* canvasH);

// The 90-kHz timestamp in the recording of something taken at tick `nowMs`
// when the recording's first video access unit was taken at `startMs` (the
// tick sign-extended): the milliseconds between them, across a wrap of the
// 32-bit tick, times 90, 64 bits wide so that it keeps growing past 13.25
// hours of recording.
uint64_t MediaEngine_RecordingTs90k(uint32_t nowMs, int64_t startMs);

// One ADTS frame of an AacFrameList.
typedef void (*AacFrameFn)(void* user, const uint8_t* frame, int len);
// Walks an AacFrameList of `total` bytes (records of a 16-bit little-endian
// length and that many bytes) and hands every frame with bytes to `fn`, in
// order; records of length 0 are passed over. The number of frames handed
// on; -1 when a record's length is cut off or claims more bytes than remain
// (logged; the frames before it were handed on, none after it).
int MediaEngine_WalkAacFrames(const uint8_t* list, int total, AacFrameFn fn, void* user);

class CMediaEngine : public CZQTermCmdIFace {
 public:
  // A closed engine for `width` x `height` pictures at `frameRate` per second
  // and `bitRateKbps`, x264 preset row `quality` (0..9), hardware encoding
  // allowed when `hardware` is non-zero. Creates the terminal with this
  // engine as its owner, and routes FFmpeg's messages into the log from
  // here on (ZQ_FFmpegRegister).
  CMediaEngine(int width, int height, int frameRate, int bitRateKbps, int quality, int hardware);
  // Deletes the terminal. Does not close: the owner closes first.
  ~CMediaEngine() override;
  CMediaEngine(const CMediaEngine&) = delete;
  CMediaEngine& operator=(const CMediaEngine&) = delete;

  // ---- Connection (MediaEngine.cpp) ------------------------------------------------------

  // Opens the engine and the terminal's send connection toward `remoteIp` at
  // `port`. FEC method 0 is automatic redundancy, anything else fixed. 1; or 0
  // with the engine closed and nothing left behind; 0 without any change when
  // the engine is already open.
  int Create(const char* remoteIp, const char* localIp, uint16_t port, int fecMethod, int redundancy,
             int groupSize, int nack);
  // Closes the engine: terminal offline, encode thread joined, everything of
  // the connection freed, recorders closed, and the heap's freed pages given
  // back to the system. Nothing when closed.
  void Close();
  int IsClosed() const { return m_bClosed.load() != 0 ? 1 : 0; }

  // ---- Owner interface (transport threads, no lock) ---------------------------------------

  // 0 without change while closed or before x264 is open; else stores N (one
  // picture in N is dropped, 0 none) and returns 1.
  int SetFrameDropInterval(int interval) override;
  // The encoder in use makes a key frame at its next picture.
  void OnRemoteIdrRequest() override;
  // Received media (MediaEngineAudio.cpp): recorded on the stream's down
  // recorder and decoded. Stream indexes above 5 are refused.
  void OnVideoPacketRecv(int streamIndex, const uint8_t* pData, int nLen, int ptsMs, VideoPacketInfo info) override;
  void OnAudioPacketRecv(int streamIndex, const uint8_t* pData, int nLen, int timestampMs,
                         AudioPacketInfo info) override;

  // Hooks for decoded media; nothing here.
  virtual void OnVideoFrameDecoded(int streamIndex, const uint8_t* picture, int width, int height, int timestampMs,
                                   int reserved);
  virtual void OnAudioFrameDecoded(int streamIndex, const uint8_t* pcm, int len, int timestampMs);
  virtual void OnReserved(int, int) {}

  // Loss figures of the connection (all 100 while offline) and bit rates.
  void GetLossRates(float* videoPeerLoss, float* videoLocalLoss, float* audioPeerLoss, float* audioLocalLoss);
  void GetBitrate(float* videoSend, float* videoRecv, float* audioSend, float* audioRecv);

  // ---- Video (MediaEngineVideo.cpp) -------------------------------------------------------

  // Both picture inputs do nothing while closed, apply the frame-drop rule
  // (one picture in N is dropped, the first after Create among them), scale
  // and convert the picture straight into a free queue element (I420, or the
  // hardware encoder's input format) and queue it for "VideoEncodeThr". With
  // every element in use the picture is lost ("Empty pack is exhaust when
  // call SendVideoData!"). A picture that cannot be converted is queued as
  // kEnginePackConvertFailed, which the encode thread only gives back.

  // A desktop picture: `width` x `height` BGR24, rows top to bottom, `len`
  // bytes (at least width x height x 3); `desc` its region of interest (null:
  // the whole picture, no canvas). The region is placed in the centre of a
  // black canvas of the encoder's aspect ratio (MediaEngine_CanvasSize),
  // which is scaled. A region that is empty or does not lie inside the
  // picture drops the picture with a line. Works on this engine (the
  // program's one engine, g_pEngine). Takes the video lock; main thread.
  void SendVideoData(const GdiFrameDesc* desc, uint32_t width, uint32_t height, uint32_t len, const uint8_t* buf);
  // A camera frame of FFmpeg pixel format `pixelFormat`, its own size. The
  // scaler follows every change of size or format. Takes the video lock;
  // "VideoCaptureThr".
  void SendVideoData(int pixelFormat, const AVFrame* frame);
  // Body of "VideoEncodeThr": encodes the queued pictures with the encoder in
  // use, records each access unit while recording and hands it to the
  // terminal. Ends at the quit element, when running is cleared or when
  // there is no queue. 0; -1 for a null engine.
  static uint32_t VideoEncodeThreadProc(void* pEngine);
  // Stop callback of "VideoEncodeThr": clears running. 0.
  static int OnVideoEncodeThreadStop(void* pEngine);
  // Copies the region (rx, ry, rw x rh) of a `w` x `h` BGR24 picture (rows of
  // w x 3 bytes) to the centre of a `cw` x `ch` canvas (rows of cw x 3
  // bytes), starting at row (ch - rh) / 2 and column (cw - rw) / 2. 0; -1
  // (logged) when the region does not fit the canvas, is empty or does not
  // lie inside the picture, copying nothing.
  static int CopyRoiToCanvas(const uint8_t* src, uint32_t w, uint32_t h, int32_t rx, int32_t ry, uint32_t rw,
                             uint32_t rh, uint8_t* canvas, uint32_t cw, uint32_t ch);
  // "VideoEncodeThr"'s status (kZQThreadRunning, kZQThreadStopped).
  int32_t EncodeThreadStatus() const { return m_EncodeThread.Status(); }

  // ---- Audio and recording (MediaEngineAudio.cpp) --------------------------------------------

  // One 4096-byte PCM chunk (44100 Hz, 16-bit, stereo). Takes the audio lock.
  void SendAudioData(const uint8_t* pcm, uint32_t len);
  // Records what is sent to `path`; 1 when recording started.
  int StartCapUpStream(const char* path);
  void StopCapUpStream();
  int StartCapDownStream(int index, const char* path);
  void StopCapDownStream(int index);
  // 1 with the size of stream `index`'s last decoded picture, when there is one.
  int GetDecodedVideoSize(int index, int* width, int* height) const;

  // ---- Readings and seams ------------------------------------------------------------------

  CZQTerminal* Terminal() const { return m_pTerminal; }
  int GetWidth() const { return m_nWidth; }
  int GetHeight() const { return m_nHeight; }
  uint32_t GetFrameDropInterval() const { return m_nFrameDropInterval.load(); }
  uint32_t GetFrameCounter() const { return m_nFrameCounter.load(); }
  bool IsHardwareInUse() const { return m_bHwInUse != 0; }
  // The x264 encoder of the open connection (null while closed).
  CX264_Encoder* X264Encoder() const { return m_pX264; }
  DualQueId VideoQueue() const { return m_pVideoQueue; }
  int IsUpRecording() const { return m_bUpRecording.load(); }
  int64_t GetRecordingStart() const { return m_nRecordStartMs.load(); }

  void SetCreateFaultHook(EngineCreateFaultFn fn, void* user) {
    m_pfnFault = fn;
    m_pFaultUser = user;
  }
  // The Quick Sync and NVENC probes (null: the real ones).
  void SetHardwareProbes(EngineHwProbeFn qsv, EngineHwProbeFn nvenc) {
    m_pfnQsvProbe = qsv;
    m_pfnNvencProbe = nvenc;
  }
  // The variants the Quick Sync and NVENC encoders open (null: their own);
  // not owned, they must outlive the engine's connections. With probes that
  // say yes, tests take the hardware path on a software encoder.
  void SetHardwareVariants(const FFmpegH264Variant* qsv, const FFmpegH264Variant* nvenc) {
    m_pQsvVariant = qsv;
    m_pNvencVariant = nvenc;
  }
  // The millisecond tick of the recording time base (null: the process tick).
  void SetTickSource(ZQTickSource fn, void* user) {
    m_pfnTick = fn;
    m_pTickUser = user;
  }

 protected:
  // The re-blocking of decoded PCM into 4096-byte blocks (the AAC objects'
  // decode callback).
  class AudioDecodedSink : public IZQAudioDecodedSink {
   public:
    explicit AudioDecodedSink(CMediaEngine* engine) : m_pEngine(engine) {}
    void OnAudioDecoded(int streamIndex, const uint8_t* pcm, int len) override;

   private:
    CMediaEngine* m_pEngine;
  };

 private:
  bool Faulted(int step, int index = 0) const {
    return m_pfnFault != nullptr && m_pfnFault(m_pFaultUser, step, index) != 0;
  }
  uint32_t TickMs() const;
  // Create's steps from the buffers to the terminal going online; false at
  // the first failure (logged), with what was made left for
  // ReleaseConnection.
  bool OpenConnection(const char* remoteIp, const char* localIp, uint16_t port, int fecMethod, int redundancy,
                      int groupSize, int nack);
  // Quick Sync, else NVENC, when the probes find them and they open.
  void OpenHardwareEncoders();
  // Frees everything Create made (its failure path and Close's body).
  void ReleaseConnection();
  // The frame-drop rule: true when this picture is dropped. Video lock.
  bool DropThisPicture();
  // The canvas for a region of rw x rh, (re)allocated black when the region
  // size changed; false (logged) when it cannot be had. Video lock.
  bool PrepareCanvas(uint32_t rw, uint32_t rh, bool* reallocated);
  // The scaler for `srcW` x `srcH` pictures of `srcFormat` to the encoder's
  // size and input format. Video lock.
  bool PrepareScaler(int srcFormat, int srcW, int srcH, bool highQuality);
  // Bytes of one queued picture, and of one queue element.
  uint32_t PicturePayloadBytes() const;
  uint32_t PackBytes() const;
  // A free element with its head written (type picture), or null (logged
  // when the queue is exhausted). Video lock.
  unsigned char* TakeFreePack();
  // Recording of one encoded access unit while recording (encode thread):
  // the first after the recording start sets the start and gets timestamp
  // 0, later ones (T - start) x 90 and at least the previous one + 1.
  // `inputTick`: the tick at which the access unit's picture was handed in.
  void RecordVideo(const uint8_t* au, int len, uint32_t inputTick);
  // One element of each kind (encode thread); both give the element back.
  void EncodeWithX264(unsigned char* pack);
  void EncodeWithHardware(unsigned char* pack);
  // An encoded access unit of `len` bytes in m_pVideoStreamBuf: recorded and
  // sent (encode thread).
  void DeliverAccessUnit(int len, uint32_t inputTick);
  void EncodeAndSendAudio(uint32_t len, const uint8_t* pcm);
  // One encoded ADTS frame: recorded (once the recording has its time base)
  // and handed to the terminal. Audio lock.
  void SendAudioFrame(const uint8_t* frame, int len);
  void OnAudioDecoded(int index, const uint8_t* pcm, int len);
  uint32_t EncodeLoop();
  // Wakes "VideoEncodeThr" from its wait for a queued element (any thread).
  void WakeEncodeThread();

  CZQTerminal* m_pTerminal;
  CZQThread m_EncodeThread;
  // Posted for every element pushed to the full video queue and at the stop;
  // waited on by the encode thread when that queue is empty.
  CZQEvent m_VideoQueued;
  std::atomic<int> m_bRunning;
  DualQueId m_pVideoQueue;  // made and freed under the main lock
  CZQBmpZoom m_BmpZoom;     // video lock
  int m_nQuality;
  int m_bHardware;
  int m_nWidth;
  int m_nHeight;
  int m_nPictureBufSize;
  uint32_t m_nLastInWidth;  // video lock
  uint32_t m_nLastInHeight;
  uint8_t* m_pCanvas;       // video lock
  uint32_t m_nCanvasRegionWidth;
  uint32_t m_nCanvasRegionHeight;
  uint32_t m_nCanvasWidth;
  uint32_t m_nCanvasHeight;
  uint64_t m_nLastVideoTs90k = 0;  // encode thread: the recording's last video timestamp
  int64_t m_nLastAudioTs90k = -1;  // audio lock: the recording's last audio timestamp, -1 none yet
  uint8_t* m_pVideoStreamBuf;  // encode thread
  uint8_t* m_pAudioStreamBuf;  // audio lock
  uint8_t* m_pVideoDecOut[kEngineStreams];
  uint8_t* m_pAudioDecOut[kEngineStreams];
  int m_nAudioDecOutCapacity[kEngineStreams];
  int m_nAudioDecOutFill[kEngineStreams];

  CX264_Encoder* m_pX264;
  uint8_t m_bX264Open;
  uint8_t m_bHwInUse;
  CQsv264_Encoder* m_pQsv;
  uint8_t m_bQsvOpen;
  CNvi264_Encoder* m_pNvenc;
  uint8_t m_bNvencOpen;
  int m_nHwFrameSize;
  int m_nHwPixelFormat;
  AVFrame* m_pHwFrame;

  CX264_Decoder* m_pDecoders[kEngineStreams];
  uint8_t m_bDecoderOpen[kEngineStreams];
  int m_nBitRate;
  int m_nFrameRate;
  int m_nKeyPeriod;
  int m_nHwBitRate;
  int m_nHwFrameRate;
  int m_nDecodedWidth[kEngineStreams];
  int m_nDecodedHeight[kEngineStreams];
  CZQAudioFdkAac* m_pAac[kEngineStreams];
  uint8_t m_bAacOpen[kEngineStreams];
  AudioDecodedSink m_audioSink;

  ZQSection* m_pMainLock;
  std::atomic<uint8_t> m_bClosed;
  ZQSection* m_pAudioLock;
  ZQSection* m_pVideoLock;

  int m_nLastAudioTs[kEngineStreams];
  int m_nKeyFrameGate[kEngineStreams];
  int m_bGateEnable;
  std::atomic<int> m_bUpRecording;
  CTsMux m_UpRecorder;
  std::atomic<int> m_bDownRecording[kEngineStreams];
  CTsMux m_DownRecorders[kEngineStreams];
  std::atomic<uint32_t> m_nFrameDropInterval;  // written by the network watch
  std::atomic<uint32_t> m_nFrameCounter;       // video lock
  std::atomic<int64_t> m_nRecordStartMs;       // written by the encode thread, read by the audio path

  EngineCreateFaultFn m_pfnFault;
  void* m_pFaultUser;
  EngineHwProbeFn m_pfnQsvProbe;
  EngineHwProbeFn m_pfnNvencProbe;
  ZQTickSource m_pfnTick;
  void* m_pTickUser;
  const FFmpegH264Variant* m_pQsvVariant = nullptr;
  const FFmpegH264Variant* m_pNvencVariant = nullptr;
};

// The engine the application uses: a CMediaEngine that adds nothing.
class CTerminal : public CMediaEngine {
 public:
  using CMediaEngine::CMediaEngine;
  ~CTerminal() override = default;
};

// The process-wide engine, set by the application once it has created it.
extern CMediaEngine* g_pEngine;
