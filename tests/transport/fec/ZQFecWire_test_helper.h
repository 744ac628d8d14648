// The two wire steps a channel performs around the FEC encoder and decoder,
// so that the FEC tests, the decoder's fuzz target and the benchmarks can
// drive them without a whole channel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transport/rtp/ZQPacketBufman.h"
#include "transport/rtp/ZQRtp.h"

// Writes the RTP header of a packet the encoder hands to its channel (type,
// marker, sequence number and timestamp from its metadata, the FEC extension
// from its group, k or m and position) at `out`, which has room for
// kRtpChannelHeaderBytes. Returns the header's length.
int FecWire_WriteHeader(uint8_t* out, const T_PacketBuffer* packet, T_RtpHandle* handle);

// Copies a received datagram into a buffer from `pool` as a channel does: the
// header in the room before the data area, the payload at it, the metadata
// from the parsed header (a retransmitted copy's type back to the original).
// Null when the header does not parse, the pool is empty or the payload does
// not fit. The caller holds the buffer's one reference.
T_PacketBuffer* FecWire_Receive(CZQRtp& rtp, T_PacketBufMan* pool, const uint8_t* datagram, size_t length);
