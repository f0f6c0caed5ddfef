// Cluster hash slots: which of the 16384 slots a key belongs to.
//
// The slot is the CRC16 (XMODEM: polynomial 0x1021, initial value 0) of the key modulo 16384;
// when the key holds a "{...}" hash tag with at least one character between the first "{"
// and the first "}" after it, only that part is hashed, so keys sharing a tag share a slot.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>

namespace redis {

inline constexpr int kSlots = 16384;

uint16_t Crc16(std::string_view data);
int KeySlot(std::string_view key);

}  // namespace redis
