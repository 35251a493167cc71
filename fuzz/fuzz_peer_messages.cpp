// Feeds arbitrary bytes to an established peer connection as one message after
// the handshake (opcode first), the way the socket pool hands it over. Every
// file hash names a download whose size the input's first four bytes give, so
// that every reaction is reached; the links check that what reaches them lies
// within the packet and the download's crumbs, and that every download found
// is handed back.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/bits/BoolArray.h"
#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "download/Peer.h"
#include "download/PeerMessageLinks.h"
#include "net/TCPPacket.h"
#include "zqmin/file/zq_file.h"

namespace {

void check(bool holds) {
    if (!holds) abort();
}

class FuzzLinks : public PeerMessageLinks {
public:
    uint32_t size = 0;
    int token = 0;
    int found = 0;
    int released = 0;
    FileMeta shared;

    uint32_t crumbs() const { return static_cast<uint32_t>((static_cast<uint64_t>(size) + 486399) / 486400); }

    Download* findDownload(const UniqueID&) override {
        found++;
        return reinterpret_cast<Download*>(&token);
    }
    void releaseDownload(Download* d) override {
        check(d == reinterpret_cast<Download*>(&token));
        released++;
    }
    uint32_t downloadSize(Download*) override { return size; }
    uint32_t crumbCount(Download*) override { return crumbs(); }
    bool verifiedMap(Download*, bool, BoolArray& out) override {
        out = BoolArray(crumbs());
        return true;
    }
    void gotData(Download*, zq_file* in, Peer*) override {
        uint32_t start = in->read_32();
        uint32_t end = in->read_32();
        check(start <= end);
        check(in->size() - in->tell() >= static_cast<int64_t>(end - start));
    }
    void noFile(Download*, Peer*) override {}
    void gotPartMap(Download*, Peer*, BoolArray* map) override { check(map->getCount() == crumbs()); }
    void gotFileName(Download*, const char* name, Peer*) override { check(name != nullptr); }
    void setHashSet(Download*, zq_file* in) override {
        uint16_t count = in->read_16();
        check(in->size() - in->tell() >= static_cast<int64_t>(count) * 16);
    }
    void setHashSetEx(Download*, zq_file*) override {}
    void partnerAccepted(Download*, Peer*) override {}
    void partnerDeclined(Download*, Peer*) override {}
    void newCrumb(Download*, Peer*, uint32_t crumb) override { check(crumb < crumbs()); }
    void addSource(const UniqueID&, UserMeta*, Peer*) override {}
    void openSlot(Peer* peer) override { peer->release("fuzz"); }
    void noSlot(Peer*) override {}
    void queueRank(Peer*, int) override {}
    void requestParts(zq_file* in, Peer*) override { check(in->size() - in->tell() >= 40); }
    void queueRequest(Peer*, const UniqueID&) override {}
    void dropConnection(Peer*) override {}
    FileMeta* findShared(const UniqueID&) override { return &shared; }
    int browsePermission() override { return 0; }
    bool isFriend(UserMeta*) override { return false; }
    void shareDirs(std::vector<zq_str>& out) override { out.push_back(zq_str("/d")); }
    bool dirFiles(const char*, FileList&) override { return false; }
    void setBrowsable(UserMeta*, int) override {}
    void gotDirList(UserMeta*, std::vector<zq_str>&) override {}
    void gotFileList(UserMeta*, const char*, FileList* list) override {
        list->deleteAll();
        delete list;
    }
    void sharesNothing(UserMeta*) override {}
    bool gotMessage(UserMeta*, const char* text) override { return text && text[0] != 'x'; }
    void messageRefused(UserMeta*) override {}
    bool acceptPartner(Peer*, const UniqueID&) override { return true; }
    void connectTo(UserMeta* user) override { check(user->clientId > 0xFFFFFF); }
    void gatewaySignal() override {}
    void idMismatch() override {}
};

class FuzzPeer : public Peer {
public:
    FuzzPeer() : Peer(0x0100007F, 4662, true) {}
    ~FuzzPeer() override {
        while (Packet* packet = static_cast<Packet*>(sendQueue.removeAt(0))) delete packet;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5 || size > (1 << 20)) return 0;
    FuzzLinks links;
    links.size = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24);
    links.size &= 0x7FFFFFFF;
    // A private copy, so that reading past the packet shows at its end.
    std::vector<uint8_t> payload(data + 4, data + size);
    zq_ram_file_class in(payload.data(), static_cast<int>(payload.size()), 0);
    {
        FuzzPeer peer;
        peer.setLinks(&links);
        int opcode = in.read_8();
        peer.processPacket(opcode, &in);
        check(in.tell() <= in.size());
        check(links.released == links.found);
        check(peer.getIdleTime() == 1);
        check(peer.getRefCount() == 0);
        peer.setLinks(nullptr);
    }
    return 0;
}
