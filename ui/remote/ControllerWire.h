#pragma once
#include <cstdint>

#include "zqmin/string/zq_str.h"

class TCPPacket;
class UniqueID;
class zq_file;

// Reading requests from a controller and building its events. Every reader
// checks that the packet still holds the bytes it takes before it takes them and
// returns false (nothing taken) when it does not; a controller is a program on
// the other end of a socket and its bytes are not trusted.
namespace ControllerWire {

bool readU8(zq_file* in, uint8_t& out);
bool readU16(zq_file* in, uint16_t& out);
bool readU32(zq_file* in, uint32_t& out);
bool readHash(zq_file* in, UniqueID& out);
// A u16 length and that many bytes; the length 0xFFFF is never valid. A text
// with a NUL inside keeps only what comes before it; whole (when given) tells
// whether out holds every byte that was sent.
bool readString(zq_file* in, zq_str& out, bool* whole = nullptr);
// u32 IPv4 (memory byte order, as the server list keeps it) and u16 port.
bool readAddress(zq_file* in, uint32_t& ip, uint16_t& port);

// A new event with its opcode written; the caller writes the body and then calls
// finish, which sets the length field from the bytes written.
TCPPacket* newEvent(int opcode);
void finish(TCPPacket* packet);
// The texts of events: a u16 length and the bytes, cut to what a length can
// carry.
void writeString(zq_file* out, const char* text);
// A whole event that carries one text (or nothing, for null).
TCPPacket* textEvent(int opcode, const char* text);

}  // namespace ControllerWire
