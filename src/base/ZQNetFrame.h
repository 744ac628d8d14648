// Two framings of a TCP byte stream.
//
// Netblocks: every packet travels as whole 1320-byte blocks (a 16-byte head,
// up to 1300 data bytes, a 4-byte random tail whose CRC-32 the head carries).
// A packet of up to 1300 bytes is one block; a longer one is a first block,
// middle blocks and a last block. A close block ends the conversation.
//
// Channel frames: a 16-byte head with a magic number and the payload length
// (at most 1300), then the payload; the receiver finds its way back to a head
// after garbage by searching a 1600-byte window for the magic.
//
// Every length read from the peer is checked against the block and the
// buffer it describes; a packet longer than kNetPackMaxBytes is refused.
// Buffers handed out are malloc'ed; the caller frees them with free().
#pragma once

#include <cstdint>

#include "base/ZQSocketUtil.h"

constexpr int kNetblockHeadBytes = 16;
constexpr int kNetblockDataBytes = 1300;
constexpr uint32_t kNetPackMaxBytes = 16u * 1024u * 1024u;  // the largest packet accepted

// Block kinds (unHeadFlags).
constexpr uint32_t kBlockWhole = 0x9AC97DFDu;
constexpr uint32_t kBlockFirst = 0x8BC67DF3u;
constexpr uint32_t kBlockMiddle = 0xDAC97CFDu;
constexpr uint32_t kBlockLast = 0x8AC67DFDu;
constexpr uint32_t kBlockClose = 0xDAB97CFEu;

constexpr uint32_t kChannelFrameMagic = 0xFA12C3B7u;
constexpr int kChannelFrameHeadBytes = 16;
constexpr int kChannelFrameMaxPayload = 1300;
constexpr int kChannelSearchWindowBytes = 1600;

// The fields of one netblock head.
struct NetblockHead {
  uint32_t crc;
  uint32_t unHeadFlags;
  uint32_t unPackLen;
  uint32_t nLen;    // bits 0-10 of the fourth word
  uint32_t nIndex;  // bits 11-31 of the fourth word
};

// Writes a whole 1320-byte block: head, `len` data bytes (rest zero), tail.
// The crc field is written as given.
void WriteNetblock(uint8_t* block, const NetblockHead& head, const uint8_t* data, uint32_t len, uint32_t tail);
NetblockHead ReadNetblockHead(const uint8_t* block);

// One packet of at most 1300 bytes as one block: 1, or 0 (also for n > 1300).
int single_send_netblock(ZQSOCKET s, const uint8_t* data, int n);
// One packet of any size: 1, or 0 when a block could not be sent.
int single_send_netblock_pack(ZQSOCKET s, const uint8_t* data, int n);
// The close block: 1, or 0.
int single_send_close_block(ZQSOCKET s);
// Receives one block and copies its data into buf (bufSize >= 1320). 1, or 0
// (bad arguments, a failed receive, a data length above 1300). Neither kind
// nor crc is checked.
int single_recive_one_netblock(uint8_t* buf, ZQSOCKET s, int bufSize);
// Receives one packet. 0 with *out (caller frees) and *outLen; 1 when the peer
// sent the close block; 2 for a bad block (nothing returned); -1 when the
// connection failed.
int single_recive_netblock_pack(ZQSOCKET s, uint8_t** out, int* outLen);

// Sends one frame of at most 1300 payload bytes: 1, or 0.
int single_send_channel_frame(ZQSOCKET s, const uint8_t* data, int n);
// Receives up to `count` frames into lengths/buffers (buffers are freed by
// the caller). The number of frames, or -1 with every entry cleared.
int single_recive_channel_frames(ZQSOCKET s, int* lengths, uint8_t** buffers, int count);
