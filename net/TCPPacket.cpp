/*
 * Frames outgoing packets and sends them in as many pieces as the socket and the upload budget
 * allow. The constructors write the header, the caller adds the body, and fixLength corrects the
 * header when the body outgrew its announced length. write is then called until it returns 1, with
 * bytesSent keeping the place between calls.
 */
#include "net/TCPPacket.h"

#include <cstring>

#include "net/ByteBudget.h"
#include "zqmin/net/zq_socket.h"

TCPPacket::TCPPacket(int length, uint8_t marker, bool close)
    : Packet((length > 0 ? length : 0) + HEADER_SIZE), bytesSent(0), closeFlag(close) {
    stream.write_8(marker);
    stream.write_32(static_cast<uint32_t>(length > 0 ? length : 0));
}

TCPPacket::TCPPacket(int length, uint8_t marker, PacketBuffer buffer)
    : Packet((length > 0 ? length : 0) + HEADER_SIZE, buffer), bytesSent(0), closeFlag(false) {
    stream.write_8(marker);
    stream.write_32(static_cast<uint32_t>(size > HEADER_SIZE ? size - HEADER_SIZE : 0));
}

Packet* TCPPacket::clone() {
    // The marker 0 is overwritten below, when the whole packet is copied with its header. The copy
    // starts with nothing sent.
    TCPPacket* copy = new TCPPacket(size - HEADER_SIZE, 0);
    copy->stream.seek(0);
    copy->stream.write(data(), size);
    copy->stream.seek(HEADER_SIZE);
    return copy;
}

void TCPPacket::fixLength() {
    int written = static_cast<int>(stream.size());
    // A packet built by writing grows in whole steps: what it holds beyond its
    // bytes is given back before it waits in a queue.
    stream.fit();
    if (written <= size) return;
    size = written;
    int64_t at = stream.tell();
    // Offset 1 skips the marker. With 10 announced and 25 bytes written, size goes from 15 to 25
    // and the length field becomes 20.
    stream.seek(1);
    stream.write_32(static_cast<uint32_t>(size - HEADER_SIZE));
    stream.seek(at);
}

int TCPPacket::write(zq_socket* socket, int* bytes) {
    *bytes = 0;
    int64_t n = size - bytesSent;
    if (n > ByteBudget::upload) n = ByteBudget::upload;
    if (n <= 0) return 0;
    int sent = socket->write(data() + bytesSent, static_cast<int>(n));
    if (sent < 0) return 2;
    if (sent == 0) return 0;
    ByteBudget::spend(ByteBudget::upload, sent);
    *bytes = sent;
    bytesSent += sent;
    return bytesSent >= size ? 1 : 0;
}
