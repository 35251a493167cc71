/*
 * Assembles one framed packet from a socket over as many read calls as it takes. headerRead,
 * bodyRead and held carry the progress between calls: the header is completed and checked first,
 * then the body fills a buffer that grows in steps. After a result of 1 the body can be taken from
 * the stream, and reset must come before the next packet is read.
 */
#include "net/TCPReadPacket.h"

#include "net/ByteBudget.h"
#include "zqmin/memory/zq_memory.h"
#include "zqmin/net/zq_socket.h"

TCPReadPacket::TCPReadPacket(uint8_t expected)
    : Packet(0), headerRead(0), marker(expected), announced(0), bodyRead(0), held(0) {}

// Frees the body, so pointers into it end here. The marker and the limit stay for the next packet.
void TCPReadPacket::reset() {
    zq_free(stream.buffer());
    stream.reset(nullptr, 0, 0);
    headerRead = 0;
    announced = 0;
    bodyRead = 0;
    held = 0;
    size = 0;
    tooLong = false;
}

// Only body bytes count (and spend the budget): the 5 header bytes are free.
int TCPReadPacket::read(zq_socket* socket, int* bytes) {
    *bytes = 0;
    if (headerRead < 5) {
        int result = readHeader(socket);
        if (result != 1) return result;
    }
    return readBody(socket, bytes);
}

int TCPReadPacket::readHeader(zq_socket* socket) {
    int got = socket->read(header + headerRead, 5 - headerRead);
    if (got < 0) return 2;
    if (got == 0) return 0;
    headerRead += got;
    if (headerRead < 5) return 0;
    if (header[0] != marker) return 2;
    announced = static_cast<uint32_t>(header[1]) | static_cast<uint32_t>(header[2]) << 8 |
                static_cast<uint32_t>(header[3]) << 16 | static_cast<uint32_t>(header[4]) << 24;
    if (announced == 0) return 2;
    if (announced > limit) {
        tooLong = true;
        return 2;
    }
    return 1;
}

int TCPReadPacket::readBody(zq_socket* socket, int* bytes) {
    int64_t wanted = announced - bodyRead;
    if (wanted > ByteBudget::download) wanted = ByteBudget::download;
    // With the download budget spent, the socket is left unread and the progress stands.
    if (wanted <= 0) return 0;
    while (wanted > 0) {
        if (static_cast<uint32_t>(held) == bodyRead) {
            const uint32_t least = FIRST_GROW_STEP, most = GROW_STEP;
            // For 100,000 announced bytes the buffer grows to 4096, 8192, 16384, 32768, 65536 and
            // then 100,000, where the cap replaces 131,072.
            uint32_t step = bodyRead < least ? least : bodyRead > most ? most : bodyRead;
            uint32_t grown = bodyRead + step;
            if (grown > announced || announced <= WHOLE_BODY_BYTES) grown = announced;
            char* buffer = static_cast<char*>(zq_realloc(stream.buffer(), grown));
            held = static_cast<int>(grown);
            // zq_realloc may move the bytes, so the stream must be given the new pointer before
            // the next read.
            stream.reset(buffer, held, 0);
        }
        int room = held - static_cast<int>(bodyRead);
        int ask = wanted < room ? static_cast<int>(wanted) : room;
        int got = socket->read(stream.buffer() + bodyRead, ask);
        if (got < 0) return 2;
        if (got == 0) break;
        ByteBudget::spend(ByteBudget::download, got);
        bodyRead += got;
        wanted -= got;
        *bytes += got;
        if (got < ask) break;      // the socket has nothing more just now
    }
    if (bodyRead < announced) return 0;
    size = static_cast<int>(announced);
    stream.reset(stream.buffer(), size, 0);
    return 1;
}
