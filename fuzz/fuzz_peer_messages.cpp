// Feeds arbitrary bytes to an established peer connection as one message after
// the handshake (opcode first), the way the socket pool hands it over. Every
// file hash names a download whose size the input's first four bytes give, so
// that every reaction is reached; the links check that what reaches them lies
// within the packet, the download's crumbs and the browse limits, that every
// download found is handed back, and that hash sets and browse answers arrive
// only when the connection asked for them (the top bit of the fourth byte opens
// the questions the message could answer).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/bits/BoolArray.h"
#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "download/peer/Peer.h"
#include "download/peer/PeerMessageLinks.h"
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
    bool gotData(Download*, zq_file* in, Peer*) override {
        uint32_t start = in->read_32();
        uint32_t end = in->read_32();
        check(start <= end);
        check(in->size() - in->tell() >= static_cast<int64_t>(end - start));
        // The source check: the block's bytes are exactly its range.
        return in->size() - in->tell() == static_cast<int64_t>(end - start) && (start & 1) == 0;
    }
    void noFile(Download*, Peer*) override {}
    void gotPartMap(Download*, Peer*, BoolArray* map) override { check(map->getCount() == crumbs()); }
    void gotFileName(Download*, const char* name, Peer*) override { check(name != nullptr); }
    // The questions the connection had open.
    bool asked = false;
    uint32_t parts() const { return static_cast<uint32_t>((static_cast<uint64_t>(size) + 9727999) / 9728000); }
    int64_t left(zq_file* in) const { return in->size() - in->tell(); }

    void setHashSet(Download*, zq_file* in) override {
        check(asked);
        uint16_t count = in->read_16();
        check(count <= parts());
        check(left(in) >= static_cast<int64_t>(count) * 16);
    }
    void setHashSetEx(Download*, zq_file* in) override {
        check(asked);
        // The whole block is in the packet.
        if (parts() >= 2 && in->read_8() == 1) {
            check(left(in) >= static_cast<int64_t>(parts()) * 16);
            in->seek(in->tell() + static_cast<int64_t>(parts()) * 16);
        }
        if (crumbs() >= 2 && in->read_8() == 1) check(left(in) >= static_cast<int64_t>(crumbs()) * 8);
    }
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
    void setBrowsable(UserMeta*, int) override { check(asked); }
    void gotDirList(UserMeta*, std::vector<zq_str>& names) override {
        check(asked);
        check(names.size() <= Peer::MAX_BROWSE_DIRS);
    }
    void gotFileList(UserMeta*, const char*, FileList* list) override {
        check(asked);
        check(static_cast<uint32_t>(list->count()) <= Peer::MAX_BROWSE_FILES);
        for (int i = 0; i < list->count(); i++) check(list->at(i)->tagCount() <= Peer::MAX_BROWSE_FILE_TAGS);
        list->deleteAll();
        delete list;
    }
    void sharesNothing(UserMeta*) override { check(asked); }
    bool gotMessage(UserMeta*, const char* text) override { return text && text[0] != 'x'; }
    void messageRefused(UserMeta*) override {}
    bool acceptPartner(Peer*, const UniqueID&) override { return true; }
    void connectTo(UserMeta* user) override {
        check(user->clientId > 0xFFFFFF);
        connects++;
    }
    // A connect started for the peer is still being made.
    bool isDialing(uint32_t, uint16_t) override { return connects > 0; }
    int connects = 0;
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

// Opens the questions a message in the payload (opcode first) could answer:
// the directory list, the directory named after the opcode and the hash set
// of the file whose hash follows the opcode.
void openQuestions(Peer& peer, const std::vector<uint8_t>& payload) {
    PeerQuestions& questions = peer.getQuestions();
    questions.askDirList();
    if (payload.size() >= 17) {
        UniqueID hash;
        std::copy(payload.begin() + 1, payload.begin() + 17, hash.data);
        questions.askHashSet(hash);
    }
    if (payload.size() >= 3) {
        size_t length = payload[1] | (payload[2] << 8);
        size_t kept = std::min({length, static_cast<size_t>(Peer::MAX_DIRECTORY), payload.size() - 3});
        std::string name(payload.begin() + 3, payload.begin() + 3 + static_cast<std::ptrdiff_t>(kept));
        questions.askDirFiles(std::string(name.c_str()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5 || size > (1 << 20)) return 0;
    FuzzLinks links;
    links.size = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24);
    links.asked = (links.size & 0x80000000u) != 0;
    links.size &= 0x7FFFFFFF;
    // A private copy, so that reading past the packet shows at its end.
    std::vector<uint8_t> payload(data + 4, data + size);
    zq_ram_file_class in(payload.data(), static_cast<int>(payload.size()), 0);
    {
        FuzzPeer peer;
        peer.setLinks(&links);
        if (links.asked) openQuestions(peer, payload);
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
