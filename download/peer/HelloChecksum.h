#pragma once
#include <cstdint>

// The 4-byte check at the end of a hello and a hello answer.
//
// bytes: the packet from its opcode to its last check byte (length bytes, the
// framing's length field). seed: the sender's port read as a signed 16-bit value.
// The computation runs over the buffer in place: its last four steps overwrite the
// four check bytes with the computed ones. A writer leaves room for them and
// ignores the result; a reader gets true when the bytes it received were right.
// Fewer than 5 bytes hold no check: false, nothing is changed.
bool helloChecksum(uint8_t* bytes, int length, int16_t seed);
