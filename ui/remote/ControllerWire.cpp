/*
 * Reads request fields from a packet's stream and builds events in the same layout. Each reader
 * checks the bytes left before it reads, so a short body gives false with the stream where it was.
 * An event goes through newEvent, then the body writes, then finish; textEvent does all three.
 */
#include "ui/remote/ControllerWire.h"

#include <cstring>
#include <string>

#include "common/digest/UniqueID.h"
#include "common/meta/Serializable.h"
#include "net/TCPPacket.h"
#include "ui/remote/ControllerOpcodes.h"
#include "zqmin/file/zq_file.h"

namespace ControllerWire {

namespace {
bool has(zq_file* in, int64_t count) { return in && Serializable::bytesLeft(in) >= count; }
}  // namespace

bool readU8(zq_file* in, uint8_t& out) {
    if (!has(in, 1)) return false;
    out = in->read_8();
    return true;
}

bool readU16(zq_file* in, uint16_t& out) {
    if (!has(in, 2)) return false;
    out = in->read_16();
    return true;
}

bool readU32(zq_file* in, uint32_t& out) {
    if (!has(in, 4)) return false;
    out = in->read_32();
    return true;
}

bool readHash(zq_file* in, UniqueID& out) {
    if (!has(in, 16)) return false;
    out.read(in);
    return true;
}

bool readString(zq_file* in, zq_str& out, bool* whole) {
    uint16_t length = 0;
    if (!has(in, 2)) return false;
    // The length must be read before the text can be checked, so a failure has to undo that read:
    // a length of 5 with 3 bytes left seeks back to here.
    int64_t start = in->tell();
    length = in->read_16();
    if (length == 0xFFFF || !has(in, length)) {
        in->seek(start);
        return false;
    }
    std::string text(length, '\0');
    if (length > 0) in->readAll(text.data(), length);
    // Copying from c_str stops at the first NUL: four bytes "ab", NUL, "c" give "ab" and whole
    // false, though all four are consumed.
    out = text.c_str();
    if (whole) *whole = text.find('\0') == std::string::npos;
    return true;
}

bool readAddress(zq_file* in, uint32_t& ip, uint16_t& port) {
    // Checks both fields at once, so a missing port does not leave the IP already consumed.
    if (!has(in, 6)) return false;
    ip = in->read_32();
    port = in->read_16();
    return true;
}

TCPPacket* newEvent(int opcode) {
    TCPPacket* packet = new TCPPacket(1, ControllerOpcodes::MARKER);
    packet->getStream()->write_8(static_cast<uint8_t>(opcode));
    return packet;
}

void finish(TCPPacket* packet) { packet->fixLength(); }

void writeString(zq_file* out, const char* text) {
    size_t length = text ? strlen(text) : 0;
    // Keeps the length within ZQ_MAX_STRING before it is narrowed to 16 bits, so the prefix
    // matches the bytes written.
    if (length > static_cast<size_t>(ZQ_MAX_STRING)) length = ZQ_MAX_STRING;
    out->write_16(static_cast<uint16_t>(length));
    if (length > 0) out->write(text, static_cast<int>(length));
}

TCPPacket* textEvent(int opcode, const char* text) {
    TCPPacket* packet = newEvent(opcode);
    // Null writes no body at all, while an empty text still writes a zero length.
    if (text) writeString(packet->getStream(), text);
    finish(packet);
    return packet;
}

}  // namespace ControllerWire
