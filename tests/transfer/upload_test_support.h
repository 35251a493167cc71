#pragma once
// Stand-ins for the upload tests: a connection that keeps what is queued on it
// and lets the test complete packets as a socket would, links that record every
// message and answer from a small shared list, and temporary data files.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/digest/UniqueID.h"
#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "common/records/UserMeta.h"
#include "download/peer/Peer.h"
#include "net/TCPPacket.h"
#include "transfer/UploadPeerLinks.h"

namespace uptest {

inline UniqueID hashOf(unsigned char first) {
    UniqueID id;
    id.data[0] = first;
    return id;
}

// A connection that is never dialled. Its user is told apart by the address;
// verified unless a test says otherwise, so that priorities are not drawn.
class TestPeer : public Peer {
public:
    TestPeer(char tag, uint32_t ip, uint16_t port = 4662) : Peer(ip, port, true), tag(tag) {
        user.verified = 1;
        user.userHash.data[0] = static_cast<unsigned char>(tag);
    }
    ~TestPeer() override { drop(); }

    int queued() { return sendQueue.count(); }
    // What the system would still hold for the peer.
    int64_t inFlight = 0;
    int64_t bytesInFlight() override { return inFlight; }
    // The peer acknowledged every byte written so far (it received them all).
    void acknowledgeAll() { acked = streamWritten; }
    uint64_t acked = 0;
    uint64_t streamAcknowledged() override { return acked; }
    TCPPacket* packet(int i) { return static_cast<TCPPacket*>(sendQueue.get(i)); }
    // The opcode and the first u32 fields after the hash of a queued packet.
    int opcode(int i) { return static_cast<unsigned char>(packet(i)->data()[5]); }
    uint32_t u32At(int i, int offset) {
        uint32_t v;
        std::memcpy(&v, packet(i)->data() + offset, 4);
        return v;
    }
    // ICLT_SENDING_PART: start, end and the data.
    uint32_t blockStart(int i) { return u32At(i, 5 + 1 + 16); }
    uint32_t blockEnd(int i) { return u32At(i, 5 + 1 + 16 + 4); }
    std::string blockData(int i) {
        return std::string(packet(i)->data() + 5 + 25, packet(i)->getSize() - 5 - 25);
    }
    // The first queued packet left whole: its completion runs, then it is freed.
    void completeOne() {
        TCPPacket* p = packet(0);
        streamWritten += static_cast<uint64_t>(p->getSize());
        sendQueue.remove(p);
        p->onSent();
        delete p;
    }
    // The queued packets are dropped, as when the connection goes.
    void drop() {
        while (queued() > 0) {
            TCPPacket* p = packet(0);
            sendQueue.remove(p);
            delete p;
        }
    }
    void setVerified(int v) { user.verified = v; }

    char tag;
};

inline std::string nameOf(Peer* p) { return p ? std::string(1, static_cast<TestPeer*>(p)->tag) : "-"; }

// Records every message as a line; answers from its shared list and from a
// stand-in partial file.
class RecordingLinks : public UploadPeerLinks {
public:
    ~RecordingLinks() override { shared.deleteAll(); }

    void sendQueueRank(Peer* p, uint32_t place) override { sent.push_back("rank " + nameOf(p) + " " + std::to_string(place)); }
    void sendNoSlot(Peer* p) override { sent.push_back("noslot " + nameOf(p)); }
    void sendNewCrumb(Peer* p, const UniqueID& h, uint32_t c) override {
        sent.push_back("crumb " + nameOf(p) + " " + std::to_string(h.data[0]) + " " + std::to_string(c));
    }
    bool isPartnerConnection(Peer* p) override {
        for (Peer* q : partners)
            if (q == p) return true;
        return false;
    }
    void sendSlotOpen(Peer* p) override { sent.push_back("open " + nameOf(p)); }
    void sendNoSuchFile(Peer* p, const UniqueID& h) override {
        sent.push_back("nofile " + nameOf(p) + " " + std::to_string(h.data[0]));
    }
    void removePartner(Peer* p) override { sent.push_back("unpartner " + nameOf(p)); }
    ConnectResult connectToUser(UserMeta* user, Peer** out) override {
        sent.push_back("connect " + std::to_string(user->clientId));
        if (out) *out = connection;
        return result;
    }
    FileMeta* findShared(const UniqueID& h) override { return shared.findByHash(h); }
    void addSent(const UniqueID& h, uint32_t bytes) override {
        sent.push_back("addSent " + std::to_string(h.data[0]) + " " + std::to_string(bytes));
    }
    void sharedFileChanged(const UniqueID& h, const char* path) override {
        sent.push_back("changed " + std::to_string(h.data[0]) + " " + path);
    }

    void holdPartial(PartialFile*) override { holds++; }
    void dropPartial(PartialFile*) override { holds--; }
    int readPartial(PartialFile*, char* buffer, uint32_t start, uint32_t end) override {
        reads.push_back(std::to_string(start) + "-" + std::to_string(end));
        if (readResult == 0) std::memset(buffer, 'p', end - start);
        return readResult;
    }
    int partialState(PartialFile*) override { return state; }
    zq_str partialName(PartialFile*) override { return zq_str(partialFileName.c_str()); }
    uint32_t partialSize(PartialFile*) override { return partialBytes; }

    // A shared entry; a path makes it a complete file, none a download.
    FileMeta* share(unsigned char file, uint32_t size, const std::string& path, const char* name = "file.bin") {
        FileMeta* meta = new FileMeta();
        meta->setFileHash(hashOf(file));
        meta->setName(name);
        meta->setSize(size);
        if (!path.empty()) meta->setPath(path.c_str());
        shared.add(meta);
        return meta;
    }

    std::vector<std::string> sent;
    std::vector<Peer*> partners;
    Peer* connection = nullptr;
    ConnectResult result = CONNECT_STARTED;
    FileList shared;
    int holds = 0;
    int readResult = 0;
    int state = 0;
    std::string partialFileName = "partial.bin";
    uint32_t partialBytes = 0;
    std::vector<std::string> reads;
};

// A private directory with data files, removed with everything in it.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/upload_test_XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() {
        for (const std::string& f : files) unlink(f.c_str());
        rmdir(path.c_str());
    }
    // A file of n bytes, byte i being 'a' + i % 26.
    std::string make(const std::string& name, size_t n) {
        std::string full = path + "/" + name;
        FILE* f = fopen(full.c_str(), "wb");
        for (size_t i = 0; i < n; i++) fputc('a' + static_cast<int>(i % 26), f);
        fclose(f);
        files.push_back(full);
        return full;
    }
    static std::string content(size_t from, size_t n) {
        std::string s;
        for (size_t i = from; i < from + n; i++) s += static_cast<char>('a' + i % 26);
        return s;
    }
    std::string path;
    std::vector<std::string> files;
};

}  // namespace uptest
