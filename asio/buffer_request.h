// createBuffers' work on the host's list: checking it before anything is made, then placing
// each requested buffer in its slot's sample block and recording it in the buffer tables.
#pragma once

#include <array>
#include <cstddef>

#include "asio/asio_contract.h"
#include "asio/buffer_tables.h"
#include "asio/channel_map.h"

namespace quill::asio {

// ASE_InvalidParameter when the list asks for more inputs or outputs than getChannels
// reports, or names a channel number that is not a host channel of its direction (negative,
// at or beyond the direction's channel count, or 512 and above); else ASE_OK. Nothing is
// written.
ASIOError CheckBufferRequest(const ASIOBufferInfo* infos, ASIOLong count,
                             const DeviceChannels& device);

// The usable start of each slot's sample block; null for a slot without one.
using SampleBlockStarts = std::array<std::byte*, kSlotCount>;

// For each entry of the list, in order: walks its channel, records it in the tables and
// writes the addresses of its two halves into buffers[0] and buffers[1]. A channel that no
// slot with a sample block takes gets null addresses.
void PlaceHostBuffers(ASIOBufferInfo* infos, ASIOLong count, const DeviceChannels& device,
                      const SampleBlockStarts& starts, std::size_t periodBytes,
                      BufferTables& tables);

}  // namespace quill::asio
