#include "net/UDPPacket.h"

#include "net/ByteBudget.h"
#include "zqmin/net/zq_socket.h"

// The destination is always made from the numeric address, never resolved through
// a proxy-aware protocol (which would give a 0.0.0.0 placeholder).
UDPPacket::UDPPacket(int length, uint32_t ip, int port, uint8_t marker)
    : Packet((length > 0 ? length : 0) + 1), destination(new zq_tcpip_address(ip, port)) {
    stream.write_8(marker);
}

UDPPacket::UDPPacket(int length, zq_address* to, uint8_t marker)
    : Packet((length > 0 ? length : 0) + 1), destination(to ? to->clone() : nullptr) {
    stream.write_8(marker);
}

UDPPacket::~UDPPacket() { delete destination; }

int UDPPacket::write(zq_socket* socket, int* bytes) {
    *bytes = 0;
    if (!destination) return 2;
    int sent = socket->write_to(data(), size, destination);
    if (sent > 0) {
        *bytes = sent;
        ByteBudget::spend(ByteBudget::upload, sent);
    }
    return sent == size ? 1 : 2;
}
