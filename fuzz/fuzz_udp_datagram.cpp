// The datagram reader of the annex over arbitrary datagrams: only datagrams that
// start with the marker reach the handler, whose reader ends with the datagram,
// and a handler that reads too far loses only its own datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/ByteBudget.h"
#include "net/UDPAnnex.h"
#include "zqmin/net/zq_socket.h"

namespace {

// Hands out the input as datagrams: each a 2-byte little-endian length (cut to
// what is left) followed by its bytes.
class DatagramSocket : public zq_socket {
public:
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t at = 0;

    int read_from(void* buffer, int count, zq_address** from) override {
        if (at + 2 > size) return -1;
        size_t length = data[at] | data[at + 1] << 8;
        at += 2;
        if (length > size - at) length = size - at;
        size_t n = length < static_cast<size_t>(count) ? length : static_cast<size_t>(count);
        memcpy(buffer, data + at, n);
        at += length;
        if (from) *from = new zq_tcpip_address(0x0100007F, 4665);
        return static_cast<int>(n);
    }
    int read(void*, int) override { return -1; }
    int write(const void*, int count) override { return count; }
    bool accept(zq_socket** out) override { *out = nullptr; return false; }
    int write_to(const void*, int count, zq_address*) override { return count; }
    int ready(int, int, zq_progress_listener*) override { return 0; }
    void add_to_set(zq_socket_set*, int) override {}
    void remove_from_set(zq_socket_set*) override {}
    int check_in_set(zq_socket_set*, int) override { return 0; }
    void update_in_set(zq_socket_set*, int) override {}
    bool close() override { return true; }
    void set_blocking(bool) override {}
    zq_address* local_address() override { return nullptr; }
    zq_address* peer_address() override { return nullptr; }
};

// Reads the fields an index-server reply might carry until the datagram ends.
class Reader : public UDPAnnex {
public:
    explicit Reader(DatagramSocket* fake) : UDPAnnex(0xE3) {
        delete socket;
        socket = fake;
    }
    void handleDatagram(zq_file* d, zq_address* sender) override {
        if (!sender || d->tell() != 1) abort();
        int64_t size = d->size();
        if (size < 1 || size > BUFFER_SIZE) abort();
        int opcode = d->read_8();
        for (int field = 0; d->tell() < size; field++) {
            switch ((opcode + field) % 3) {
            case 0: d->read_32(); break;
            case 1: d->read_16(); break;
            default: {
                int n = d->read_16();
                char text[256];
                d->readAll(text, n < 256 ? n : 256);  // throws past the end
            }
            }
        }
    }
    void readNow() { readAll(); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static DatagramSocket* fake = new DatagramSocket();
    static Reader* annex = new Reader(fake);
    fake->data = data;
    fake->size = size;
    fake->at = 0;
    for (int pass = 0; pass < 100 && fake->at + 2 <= size; pass++) {
        ByteBudget::download = pass % 5 == 4 ? 0 : ByteBudget::UNLIMITED;
        annex->readNow();
    }
    ByteBudget::download = ByteBudget::UNLIMITED;
    return 0;
}
