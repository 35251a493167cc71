// The web-server source's response reader: the head parser on the bytes as they
// are, then a source fed the bytes as a server's answer over a socket pair. The
// first input byte picks the range asked for and how the answer is cut into
// writes. No write may reach outside the range or the file.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "download/DownloadInterface.h"
#include "zqmin/net/HttpResponseHead.h"
#include "download/http/HttpSocketConnectThread.h"
#include "download/http/HttpSource.h"
#include "zqmin/net/zq_socket.h"

namespace {

class CheckedDownload : public DownloadInterface {
public:
    uint32_t size = 3000000;
    uint32_t start = 0, end = 0;
    bool given = false;

    void addSourceUrl(const char*) override {}
    const char* getName() override { return "f"; }
    uint32_t getSize() override { return size; }
    uint32_t getCrumbCount() override { return (size + HttpSource::CRUMB_SIZE - 1) / HttpSource::CRUMB_SIZE; }
    void changeWeight(const unsigned char*, int) override {}
    void changeCrumbs(const unsigned char*, const unsigned char*, int) override {}
    void refreshCrumb(uint32_t crumb) override {
        if (crumb >= getCrumbCount()) abort();
    }
    bool pickRange(const unsigned char*, uint32_t& s, uint32_t& e) override { return pickChunkRange(s, e); }
    bool pickChunkRange(uint32_t& s, uint32_t& e) override {
        if (given) return false;
        given = true;
        s = start;
        e = end;
        return true;
    }
    void writeData(const void* buffer, uint32_t s, uint32_t e) override {
        // A "200" answer widens the range to the whole file.
        if (!buffer || s > e || e > size) abort();
        if (e > s) {
            // The last byte must be readable.
            volatile unsigned char sink = static_cast<const unsigned char*>(buffer)[e - s - 1];
            (void)sink;
        }
    }
};

class FuzzSource : public HttpSource {
public:
    using HttpSource::HttpSource;
    int server = -1;
    ~FuzzSource() override {
        if (server >= 0) ::close(server);
    }

protected:
    void startConnectThread() override {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
        if (server >= 0) ::close(server);
        server = fds[1];
        getConnectAttempt()->finish(new zq_tcpip_sock(fds[0], zq_tcpip_sock::STREAM));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HttpResponseHead head;
    head.parse(reinterpret_cast<const char*>(data), size);
    if (size < 1 || size > 60000) return 0;

    CheckedDownload download;
    uint8_t pick = data[0];
    download.start = (pick & 7) * 1000;
    download.end = download.start + 1 + (pick >> 3) * 37;
    download.size = (pick & 0x80) ? 9727999 : 3000000;
    FuzzSource source(&download, "http://h/f");
    source.tryConnect();
    for (int i = 0; i < 5 && source.getState() != HttpSource::HEAD; i++) source.tick(1);
    if (source.getState() != HttpSource::HEAD) return 0;
    char request[512];
    while (::recv(source.server, request, sizeof request, MSG_DONTWAIT) > 0) {
    }

    // The answer in pieces of a size the first byte picks.
    size_t piece = 1 + (pick % 13) * 97;
    size_t at = 1;
    for (int i = 0; i < 400 && at < size; i++) {
        size_t n = size - at < piece ? size - at : piece;
        if (::send(source.server, data + at, n, MSG_DONTWAIT) > 0) at += n;
        if (!source.tick(1)) return 0;
    }
    ::close(source.server);
    source.server = -1;
    for (int i = 0; i < 20; i++)
        if (!source.tick(1)) break;
    return 0;
}
