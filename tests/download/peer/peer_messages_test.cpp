// The client-to-client messages after the handshake: the byte form of every
// sender, what each received message reaches (through stand-in links), the
// availability rule for part and crumb maps, the browsing permission, answers
// taken only to questions asked (browse answers, hash sets) within their
// limits, one connect request at a time, and the refusal of every message
// whose counts or lengths run past its packet.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/bits/BoolArray.h"
#include "common/digest/UniqueID.h"
#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "download/peer/PeerMessageLinks.h"
#include "download/peer/PeerOpcode.h"
#include "tests/download/peer_capture.h"

namespace {

// One part is twenty crumbs of 486400 bytes, so the two-part file used by default has forty.
constexpr uint32_t PART = 9728000;

// Only the first byte tells test hashes apart. Byte 1 is the file the links know as a download
// and, when told so, as a shared file; other values stand for strangers.
UniqueID hashOf(uint8_t first) {
    UniqueID hash;
    hash.data[0] = first;
    hash.data[15] = 0xEE;
    return hash;
}

void putHash(Bytes& b, uint8_t first) {
    UniqueID hash = hashOf(first);
    b.insert(b.end(), hash.data, hash.data + 16);
}

// Messages are built as feed takes them, starting at the opcode. Captured packets have five more
// bytes in front: the protocol byte and a 32-bit length.
Bytes op(int opcode) { return Bytes{static_cast<uint8_t>(opcode)}; }

// Seventeen bytes, opcode and hash. Whatever a test appends starts at offset 17, the position
// several reactions report.
Bytes hashMessage(int opcode, uint8_t first = 1) {
    Bytes b = op(opcode);
    putHash(b, first);
    return b;
}

// Strings go out as a 16-bit length followed by the bytes, without a terminator.
void putText(Bytes& b, const std::string& text) {
    put16(b, static_cast<uint16_t>(text.size()));
    b.insert(b.end(), text.begin(), text.end());
}

// Records every reaction; the download of hash byte 1 exists (an opaque token
// the links alone ever see), of size `size`.
class RecordingLinks : public PeerMessageLinks {
public:
    std::vector<std::string> calls;
    // Only its address is used, as a handle for the one download. It must not be dereferenced,
    // because no Download stands behind it.
    int token = 0;
    uint32_t size = 2 * PART;
    BoolArray lastMap;
    FileMeta shared;
    bool sharedKnown = false;
    bool verifiedKnown = false;
    int permission = 0;
    bool friendly = false;
    std::vector<zq_str> names;
    bool accept = true;
    bool takeMessage = true;
    int released = 0;

    void note(const std::string& s) { calls.push_back(s); }
    std::string joined() const {
        std::string out;
        for (const std::string& c : calls) out += (out.empty() ? "" : " | ") + c;
        return out;
    }

    // Counted against released: each successful lookup has to be followed by one release, on the
    // refusing paths as well.
    int found = 0;
    Download* findDownload(const UniqueID& h) override {
        if (h != hashOf(1)) return nullptr;
        found++;
        return reinterpret_cast<Download*>(&token);
    }
    // Null is accepted but not counted, so a release after a failed lookup does not upset the
    // balance with found.
    void releaseDownload(Download* d) override {
        if (d) released++;
    }
    uint32_t downloadSize(Download*) override { return size; }
    // Rounds up, so a started crumb counts: 100 bytes give 1, and the default 19456000 bytes give
    // exactly 40.
    uint32_t crumbCount(Download*) override { return (size + 486399) / 486400; }
    // For the two-part file the map has 3 part bits, size / part + 1, or 40 crumb bits. Only bit 1
    // is set, which appears on the wire as a first byte of 0x02. Without a known map the output
    // stays untouched.
    bool verifiedMap(Download*, bool crumbs, BoolArray& out) override {
        if (!verifiedKnown) return false;
        out = BoolArray(crumbs ? 40 : 3);
        out.set(1, true);
        return true;
    }
    // Whether a source asked for the blocks that arrive.
    bool blockAsked = true;
    // Notes where the stream stood and then reads the range itself, so the caller has to leave it
    // just behind the hash, at 17. The returned value decides whether the connection may stay.
    bool gotData(Download*, zq_file* in, Peer*) override {
        int64_t at = in->tell();
        uint32_t start = in->read_32();
        uint32_t end = in->read_32();
        note("gotData at " + std::to_string(at) + " " + std::to_string(start) + "-" + std::to_string(end));
        return blockAsked;
    }
    void noFile(Download*, Peer*) override { note("noFile"); }
    // Copies the bits so that a test can look at them after the message has been handled.
    void gotPartMap(Download*, Peer*, BoolArray* map) override {
        lastMap = *map;
        note("map " + std::to_string(map->getCount()));
    }
    void gotFileName(Download*, const char* name, Peer*) override { note(std::string("name ") + name); }
    void setHashSet(Download*, zq_file* in) override { note("hashSet at " + std::to_string(in->tell())); }
    void setHashSetEx(Download*, zq_file* in) override { note("hashSetEx at " + std::to_string(in->tell())); }
    void partnerAccepted(Download*, Peer*) override { note("partnerAccepted"); }
    void partnerDeclined(Download*, Peer*) override { note("partnerDeclined"); }
    void newCrumb(Download*, Peer*, uint32_t crumb) override { note("crumb " + std::to_string(crumb)); }
    void addSource(const UniqueID& h, UserMeta*, Peer*) override { note("addSource " + std::to_string(h.data[0])); }
    // The reference count is part of the note, to show that the message handler already holds the
    // peer when the slot is opened.
    void openSlot(Peer* p) override { note("openSlot refs " + std::to_string(p->getRefCount())); }
    void noSlot(Peer*) override { note("noSlot"); }
    void queueRank(Peer*, int rank) override { note("rank " + std::to_string(rank)); }
    // Here the stream is handed over right behind the opcode, so the hash is still unread, unlike
    // with gotData.
    void requestParts(zq_file* in, Peer*) override { note("requestParts at " + std::to_string(in->tell())); }
    void queueRequest(Peer*, const UniqueID& h) override { note("queueRequest " + std::to_string(h.data[0])); }
    void dropConnection(Peer*) override { note("drop"); }
    FileMeta* findShared(const UniqueID& h) override { return sharedKnown && h == hashOf(1) ? &shared : nullptr; }
    int browsePermission() override { return permission; }
    bool isFriend(UserMeta*) override { return friendly; }
    void shareDirs(std::vector<zq_str>& out) override {
        out.push_back(zq_str("/music"));
        out.push_back(zq_str("/empty"));
        out.push_back(zq_str("!Incomplete Files"));
    }
    // Tells an unknown directory (false) from a known one without files (true, list unchanged).
    // The record is allocated here and handed over in the list.
    bool dirFiles(const char* directory, FileList& out) override {
        std::string d = directory;
        if (d == "/empty") return true;
        if (d != "/music" && d != "!Incomplete Files") return false;
        FileMeta* record = new FileMeta;
        record->setName("song.mp3");
        record->setSize(100);
        out.add(record);
        return true;
    }
    void setBrowsable(UserMeta*, int b) override { note("browsable " + std::to_string(b)); }
    void gotDirList(UserMeta*, std::vector<zq_str>& list) override {
        names = list;
        note("dirs " + std::to_string(list.size()));
    }
    // The receiver owns the list: the records go first, then the list itself.
    void gotFileList(UserMeta*, const char* directory, FileList* list) override {
        note(std::string("files ") + directory + " " + std::to_string(list->count()));
        list->deleteAll();
        delete list;
    }
    void sharesNothing(UserMeta*) override { note("sharesNothing"); }
    // Only the length is noted, which is enough to see where a long text was cut. The answer
    // decides whether the sender is told of a refusal.
    bool gotMessage(UserMeta*, const char* text) override {
        note("message " + std::to_string(std::string(text).size()));
        return takeMessage;
    }
    void messageRefused(UserMeta*) override { note("refused"); }
    bool acceptPartner(Peer*, const UniqueID&) override {
        note("acceptPartner");
        return accept;
    }
    void connectTo(UserMeta* user) override {
        note("connectTo " + std::to_string(user->clientId) + ":" + std::to_string(user->port));
    }
    bool dialing = false;
    // The address is ignored: while the flag is set, every attempt counts as still being made.
    bool isDialing(uint32_t, uint16_t) override { return dialing; }
    void gatewaySignal() override { note("gatewaySignal"); }
    void idMismatch() override { note("idMismatch"); }
};

// A peer wired to its own recording links. The links are declared first and so outlive the peer;
// they are detached and the captured packets freed before either is destroyed.
struct Link {
    RecordingLinks links;
    CapturePeer peer;
    Link() { peer.setLinks(&links); }
    ~Link() {
        peer.setLinks(nullptr);
        peer.clearSent();
    }
    // The opcodes of the packets sent, in order.
    std::vector<int> opcodes() {
        // The opcode follows the five header bytes, hence index 5. An empty packet is shown as -1
        // so that it cannot pass for an opcode.
        std::vector<int> out;
        for (const Bytes& p : peer.sent()) out.push_back(p.empty() ? -1 : p[5]);
        return out;
    }
};

// ---- senders

TEST(PeerMessages, SendersWriteTheirByteForms) {
    struct Case {
        const char* name;
        std::function<void(Peer&)> send;
        int opcode;
        // The value of the length field, which counts the opcode but not the header. A hash
        // message is 1 + 16 = 17, a crumb number makes it 21, and "/a b" takes 1 + 2 + 4 = 7.
        uint32_t length;
    };
    UniqueID h = hashOf(9);
    const Case cases[] = {
        {"hash set request", [&](Peer& p) { p.sendHashSetRequest(h); }, ICLT_HASHSET_REQUEST, 17},
        {"slot request", [&](Peer& p) { p.sendSlotRequest(h); }, ICLT_SLOT_REQUEST, 17},
        {"no such file", [&](Peer& p) { p.sendNoSuchFile(h); }, ICLT_NO_SUCH_FILE, 17},
        {"file name request", [&](Peer& p) { p.sendRequestFileName(h); }, ICLT_REQUEST_FILE_NAME, 17},
        {"have file", [&](Peer& p) { p.sendHaveFile(h); }, ICLT_HAVE_FILE, 17},
        {"ask partner", [&](Peer& p) { p.sendAskPartner(h); }, ICLT_ASK_PARTNER, 17},
        {"new crumb", [&](Peer& p) { p.sendNewCrumb(h, 7); }, ICLT_NEW_CRUMB, 21},
        {"change id", [&](Peer& p) { p.sendChangeId(); }, ICLT_CHANGE_ID, 9},
        {"connect to", [&](Peer& p) { p.sendConnectTo(0x04030201, 4662); }, ICLT_CONNECT_TO, 7},
        {"queue rank", [&](Peer& p) { p.sendQueueRank(12); }, ICLT_QUEUE_RANK, 5},
        {"slot open", [&](Peer& p) { p.sendSlotOpen(); }, ICLT_SLOT_OPEN, 1},
        {"no slot", [&](Peer& p) { p.sendNoSlot(); }, ICLT_NO_SLOT, 1},
        {"cancel", [&](Peer& p) { p.sendCancelTransfer(); }, ICLT_CANCEL_TRANSFER, 1},
        {"ping", [&](Peer& p) { p.sendPing(); }, ICLT_PING, 1},
        {"gateway", [&](Peer& p) { p.sendGatewaySignal(); }, ICLT_GATEWAY_SIGNAL, 1},
        {"no shared files", [&](Peer& p) { p.sendNoSharedFiles(); }, ICLT_NO_SHARED_FILES, 1},
        {"ask dirs", [&](Peer& p) { p.sendAskSharedDirs(nullptr); }, ICLT_ASK_SHARED_DIRS, 1},
        {"ask dir files", [&](Peer& p) { p.sendAskSharedDirs("/a b"); }, ICLT_ASK_SHARED_DIR_FILES, 7},
        {"message", [&](Peer& p) { p.sendMessage("hello"); }, ICLT_MESSAGE, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturePeer peer;
        c.send(peer);
        std::vector<Bytes> sent = peer.sent();
        ASSERT_EQ(sent.size(), 1u);
        const Bytes& p = sent[0];
        EXPECT_EQ(p[0], PEER_PROTOCOL);
        EXPECT_EQ(get32(p, 1), c.length);
        EXPECT_EQ(p.size(), c.length + 5);
        EXPECT_EQ(p[5], c.opcode);
        peer.clearSent();
    }
    // Field order of the fixed messages.
    CapturePeer peer;
    peer.sendNewCrumb(h, 0x01020304);
    peer.sendConnectTo(0x04030201, 4662);
    uint32_t starts[3] = {1, 2, 3}, ends[3] = {4, 5, 6};
    std::vector<Bytes> sent = peer.sent();
    EXPECT_EQ(sent[0][6], 9);
    // The content begins at index 6 with the hash, which fills 6 to 21, so the crumb number starts
    // at 22.
    EXPECT_EQ(get32(sent[0], 22), 0x01020304u);
    EXPECT_EQ(get32(sent[1], 6), 0x04030201u);
    // The port follows the four address bytes, low byte first.
    EXPECT_EQ(sent[1][10] | (sent[1][11] << 8), 4662);
    peer.sendRequestParts(nullptr, starts, ends);  // no download, no request
    EXPECT_EQ(peer.sent().size(), 2u);
    peer.clearSent();
}

TEST(PeerMessages, ExtendedHashSetRequestGoesToPeersWithPr) {
    CapturePeer peer;
    // The caller uses the same sender as for other peers; this setting alone changes the opcode
    // that goes out.
    peer.setPr(1);
    peer.sendHashSetRequest(hashOf(2));
    EXPECT_EQ(peer.sent()[0][5], ICLT_HASHSET_EX_REQUEST);
    peer.clearSent();
}

TEST(PeerMessages, RequestedFileOnlyForFilesThatNeedAMap) {
    // The limit is one part, or one crumb when the second argument is 1. A file of exactly that
    // size needs no map; one byte more does.
    EXPECT_FALSE(Peer::needsPartMap(PART, 0));
    EXPECT_TRUE(Peer::needsPartMap(PART + 1, 0));
    EXPECT_FALSE(Peer::needsPartMap(486400, 1));
    EXPECT_TRUE(Peer::needsPartMap(486401, 1));
    CapturePeer peer;
    EXPECT_FALSE(peer.sendSetRequestedFile(nullptr));
    EXPECT_TRUE(peer.sent().empty());
}

TEST(PeerMessages, FileStatusOfCompleteAndUnfinishedFiles) {
    Link l;
    // Not shared: no such file.
    ASSERT_TRUE(l.peer.feed(hashMessage(ICLT_SET_REQUESTED_FILE)));
    EXPECT_EQ(l.opcodes(), std::vector<int>{ICLT_NO_SUCH_FILE});
    l.peer.clearSent();

    // A complete file: an empty map, still with its one unused byte (20 bytes).
    l.links.sharedKnown = true;
    // A path marks the shared file as complete, so its status is answered without looking up a
    // download.
    l.links.shared.setPath("/music/a.mp3");
    ASSERT_TRUE(l.peer.feed(hashMessage(ICLT_SET_REQUESTED_FILE)));
    Bytes status = l.peer.sent().at(0);
    EXPECT_EQ(status[5], ICLT_FILE_STATUS);
    EXPECT_EQ(get32(status, 1), 20u);
    // Index 22 is five header bytes, the opcode and the hash. The bit count stands there, low byte
    // first, and the map begins at 24.
    EXPECT_EQ(status[22] | (status[23] << 8), 0);
    l.peer.clearSent();

    // Shared while downloading: the verified parts, or crumbs for "pr" 1.
    l.links.shared.setPath("");
    ASSERT_TRUE(l.peer.feed(hashMessage(ICLT_SET_REQUESTED_FILE)));
    EXPECT_EQ(l.opcodes(), std::vector<int>{ICLT_NO_SUCH_FILE});  // no partial file
    l.peer.clearSent();
    l.links.verifiedKnown = true;
    ASSERT_TRUE(l.peer.feed(hashMessage(ICLT_SET_REQUESTED_FILE)));
    status = l.peer.sent().at(0);
    // A map takes bits / 8 + 1 bytes: one byte for 3 bits here, and six for the 40 crumb bits
    // further down.
    EXPECT_EQ(get32(status, 1), 1u + 16 + 2 + 1);
    EXPECT_EQ(status[22], 3);
    EXPECT_EQ(status[24], 0x02);
    l.peer.clearSent();
    l.peer.setPr(1);
    ASSERT_TRUE(l.peer.feed(hashMessage(ICLT_SET_REQUESTED_FILE)));
    status = l.peer.sent().at(0);
    EXPECT_EQ(get32(status, 1), 1u + 16 + 2 + 6);
    EXPECT_EQ(status[22], 40);
    // Only the three requests made after the path was emptied looked up the download, including
    // the one answered with no such file.
    EXPECT_EQ(l.links.released, 3);
}

TEST(PeerMessages, HashSetAndFileNameAnswers) {
    Link l;
    // Of the two requests for an unshared file only this one is answered; the file name request
    // stays silent.
    ASSERT_TRUE(l.peer.feed(hashMessage(ICLT_HASHSET_EX_REQUEST)));
    ASSERT_TRUE(l.peer.feed(hashMessage(ICLT_REQUEST_FILE_NAME)));  // not shared: no answer
    EXPECT_EQ(l.opcodes(), std::vector<int>{ICLT_NO_SUCH_FILE});
    l.peer.clearSent();

    l.links.sharedKnown = true;
    l.links.shared.setName("song.mp3");
    l.links.shared.setSize(100);  // one crumb: an empty hash-set block
    ASSERT_TRUE(l.peer.feed(hashMessage(ICLT_HASHSET_EX_REQUEST)));
    ASSERT_TRUE(l.peer.feed(hashMessage(ICLT_REQUEST_FILE_NAME)));
    std::vector<Bytes> sent = l.peer.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0][5], ICLT_HASHSET_EX_ANSWER);
    // Opcode and hash alone: a file of a single crumb adds no part or crumb hashes.
    EXPECT_EQ(get32(sent[0], 1), 17u);
    EXPECT_EQ(sent[1][5], ICLT_FILE_NAME);
    // Opcode, hash and string length take 19 bytes and the name 8. With the header in front, the
    // name starts at index 24.
    EXPECT_EQ(get32(sent[1], 1), 19u + 8);
    EXPECT_EQ(std::string(sent[1].begin() + 24, sent[1].end()), "song.mp3");
    // A hash-set request of the older kind is taken and ignored.
    l.peer.clearSent();
    ASSERT_TRUE(l.peer.feed(hashMessage(ICLT_HASHSET_REQUEST)));
    EXPECT_TRUE(l.peer.sent().empty());
}

// ---- the availability rule

Bytes fileStatus(uint16_t bits, const Bytes& mapBytes) {
    Bytes b = hashMessage(ICLT_FILE_STATUS);
    // The bit count is written independently of the bytes that follow, so a test can make the two
    // disagree.
    put16(b, bits);
    b.insert(b.end(), mapBytes.begin(), mapBytes.end());
    return b;
}

TEST(PeerMessages, PartMapsAreWidenedCrumbMapsKeptEmptyMeansWhole) {
    // Two whole parts: 3 part bits (size / part + 1) or 40 crumb bits.
    Link l;
    // Bit 1 stands for the second part and is widened to its twenty crumbs, 20 to 39.
    ASSERT_TRUE(l.peer.feed(fileStatus(3, {0x02})));
    ASSERT_EQ(l.links.lastMap.getCount(), 40u);
    for (uint32_t j = 0; j < 40; j++) EXPECT_EQ(l.links.lastMap.get(j), j >= 20) << j;

    // Forty bits fit the crumb count, so the map is kept as sent. The lowest bit of the first byte
    // is crumb 0, and the highest bit of the fifth is 4 * 8 + 7 = 39.
    ASSERT_TRUE(l.peer.feed(fileStatus(40, {0x01, 0, 0, 0, 0x80, 0})));
    EXPECT_TRUE(l.links.lastMap.get(0));
    EXPECT_TRUE(l.links.lastMap.get(39));
    EXPECT_FALSE(l.links.lastMap.get(1));

    ASSERT_TRUE(l.peer.feed(fileStatus(0, {0})));
    EXPECT_EQ(l.links.lastMap.getCount(), 40u);
    EXPECT_TRUE(l.links.lastMap.allEqual(true));
    ASSERT_TRUE(l.peer.feed(fileStatus(0, {})));  // the unused byte may be missing
    EXPECT_EQ(l.links.calls.size(), 4u);

    // Neither count: refused, and the connection closes.
    EXPECT_FALSE(l.peer.feed(fileStatus(2, {0x03})));
    // Still four: the refused map did not reach the download.
    EXPECT_EQ(l.links.calls.size(), 4u);
    // A map for a file we don't download is read and ignored.
    Bytes other = hashMessage(ICLT_FILE_STATUS, 5);
    // Seven bits would fit neither count of our file. The message is accepted only because no
    // download with this hash is found.
    put16(other, 7);
    put8(other, 0);
    EXPECT_TRUE(l.peer.feed(other));
    // Four accepted maps and the refused one each found the download and gave it back; the unknown
    // file was never found.
    EXPECT_EQ(l.links.released, 5);
}

TEST(PeerMessages, EightBitsTakeTwoBytes) {
    Link l;
    l.links.size = 8 * 486400;  // 8 crumbs, 1 part
    // The size is bits / 8 + 1, so 8 bits ask for two bytes although one would hold them.
    EXPECT_FALSE(l.peer.feed(fileStatus(8, {0xFF})));  // one byte short
    ASSERT_TRUE(l.peer.feed(fileStatus(8, {0xFF, 0x00})));
    EXPECT_TRUE(l.links.lastMap.allEqual(true));
}

// ---- what each message reaches

TEST(PeerMessages, MessagesReachTheirReactions) {
    struct Case {
        const char* name;
        Bytes packet;
        std::string calls;
        std::vector<int> answers;
    };
    Bytes part = hashMessage(ICLT_SENDING_PART);
    put32(part, 100);
    // The end is exclusive: 100 to 104 is four bytes, which are the four that follow.
    put32(part, 104);
    put32(part, 0xAABBCCDD);
    Bytes parts = hashMessage(ICLT_REQUEST_PARTS);
    // Three start offsets and then three end offsets follow the hash.
    for (int i = 0; i < 6; i++) put32(parts, i);
    Bytes crumb = hashMessage(ICLT_NEW_CRUMB);
    put32(crumb, 39);
    Bytes crumbOut = hashMessage(ICLT_NEW_CRUMB);
    // Crumbs are numbered from 0, so of forty the last is 39. Number 40 is dropped without a
    // reaction, but the connection stays.
    put32(crumbOut, 40);
    Bytes name = hashMessage(ICLT_FILE_NAME);
    putText(name, "their name.bin");
    Bytes rank = op(ICLT_QUEUE_RANK);
    put32(rank, 17);
    Bytes lowConnect = op(ICLT_CONNECT_TO);
    // The highest low ID, which cannot be dialled, so the request is ignored. The next value,
    // 0x1000000, is the first that leads to a connection attempt.
    put32(lowConnect, 0xFFFFFF);
    put16(lowConnect, 4662);
    Bytes highConnect = op(ICLT_CONNECT_TO);
    put32(highConnect, 0x1000000);
    put16(highConnect, 4663);
    Bytes hashSet = hashMessage(ICLT_HASHSET_ANSWER);
    put16(hashSet, 1);
    putHash(hashSet, 3);

    // None of these messages costs the sender its connection, not even unknown opcodes or answers
    // nobody asked for. Where two reactions are listed, their order counts too.
    const std::vector<Case> cases = {
        {"data", part, "gotData at 17 100-104", {}},

        {"part request", parts, "requestParts at 1", {}},
        {"no such file", hashMessage(ICLT_NO_SUCH_FILE), "noFile", {}},
        {"end of download", hashMessage(ICLT_END_OF_DOWNLOAD), "drop", {}},
        {"cancel transfer", op(ICLT_CANCEL_TRANSFER), "drop", {}},
        {"slot request", hashMessage(ICLT_SLOT_REQUEST, 4), "queueRequest 4", {}},
        {"slot open", op(ICLT_SLOT_OPEN), "openSlot refs 1", {}},
        {"no slot", op(ICLT_NO_SLOT), "noSlot", {}},
        {"file name", name, "name their name.bin", {}},
        {"connect to a low id", lowConnect, "", {}},
        {"connect to a high id", highConnect, "connectTo 16777216:4663", {}},
        {"have file", hashMessage(ICLT_HAVE_FILE, 6), "addSource 6", {}},
        {"queue rank", rank, "rank 17", {}},
        {"hash set nobody asked for", hashSet, "", {}},
        {"extended hash set nobody asked for", hashMessage(ICLT_HASHSET_EX_ANSWER), "", {}},
        {"partner refused", hashMessage(ICLT_PARTNER_REFUSED), "partnerDeclined", {}},
        {"partner accepted", hashMessage(ICLT_PARTNER_ACCEPTED), "partnerAccepted", {}},
        {"new crumb", crumb, "crumb 39", {}},
        {"new crumb past the end", crumbOut, "", {}},
        {"ask partner", hashMessage(ICLT_ASK_PARTNER, 1), "addSource 1 | acceptPartner", {ICLT_PARTNER_ACCEPTED}},
        {"ping", op(ICLT_PING), "", {ICLT_PONG}},
        {"pong", op(ICLT_PONG), "", {}},
        {"gateway signal", op(ICLT_GATEWAY_SIGNAL), "gatewaySignal", {}},
        {"id mismatch", op(ICLT_ID_MISMATCH), "idMismatch", {}},
        {"message refused", op(ICLT_MESSAGE_REFUSED), "refused", {}},
        {"client old", op(ICLT_CLIENT_OLD), "", {}},
        {"no shared files nobody asked for", op(ICLT_NO_SHARED_FILES), "", {}},
        {"directory list nobody asked for", [] { Bytes b = op(ICLT_SHARED_DIR_LIST); put32(b, 0); return b; }(), "",
         {}},
        {"hello after the handshake", op(ICLT_HELLO), "", {}},
        {"unknown 0x4A", op(0x4A), "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh peer for each message, so that no open question or reference carries over to the
        // next case.
        Link l;
        EXPECT_TRUE(l.peer.feed(c.packet));
        EXPECT_EQ(l.links.joined(), c.calls);
        EXPECT_EQ(l.opcodes(), c.answers);
        EXPECT_EQ(l.peer.getIdleTime(), 1);
        // Every download found was handed back.
        EXPECT_EQ(l.links.released, l.links.found);
        while (l.peer.getRefCount() > 0) l.peer.release("test");
    }
    Link l;
    l.links.accept = false;
    ASSERT_TRUE(l.peer.feed(hashMessage(ICLT_ASK_PARTNER, 2)));
    Bytes answer = l.peer.sent().at(0);
    EXPECT_EQ(answer[5], ICLT_PARTNER_REFUSED);
    // The refusal names the file it refers to: index 6 is the first byte of the hash from the
    // request.
    EXPECT_EQ(answer[6], 2);
}

TEST(PeerMessages, DataBlocksNobodyAskedForCloseTheConnection) {
    Bytes part = hashMessage(ICLT_SENDING_PART);
    put32(part, 100);
    put32(part, 104);
    put32(part, 0xAABBCCDD);
    // For a file we don't download.
    Link other;
    // Overwrites the first hash byte, right behind the opcode, so the block belongs to a file
    // without a download.
    EXPECT_FALSE(other.peer.feed([&] { Bytes b = part; b[1] = 5; return b; }()));
    EXPECT_EQ(other.links.joined(), "");
    // For our download, but no source asked this connection for the range.
    Link stray;
    stray.links.blockAsked = false;
    EXPECT_FALSE(stray.peer.feed(part));
    // The link was asked and said no; that answer, not a malformed packet, is what closes the
    // connection.
    EXPECT_EQ(stray.links.joined(), "gotData at 17 100-104");
    EXPECT_EQ(stray.links.released, stray.links.found);
}

TEST(PeerMessages, ChangeIdTakesTheNewIdAndServer) {
    Link l;
    Bytes change = op(ICLT_CHANGE_ID);
    // The new ID comes first on the wire and the server second. As a high ID it is also the peer's
    // address, so getIP follows it.
    put32(change, 0x05060708);
    put32(change, 0x0A0B0C0D);
    ASSERT_TRUE(l.peer.feed(change));
    EXPECT_EQ(l.peer.getUser()->clientId, 0x05060708u);
    EXPECT_EQ(l.peer.getIP(), 0x05060708u);
    EXPECT_EQ(l.peer.getUser()->serverIp, 0x0A0B0C0Du);
}

TEST(PeerMessages, PrivateMessagesAreCutAndRefusalsAnswered) {
    Link l;
    Bytes text = op(ICLT_MESSAGE);
    putText(text, std::string(250, 'x'));
    ASSERT_TRUE(l.peer.feed(text));
    // The text arrives in full at 250 bytes but is passed on with no more than 200; being too long
    // is no reason to refuse it.
    EXPECT_EQ(l.links.joined(), "message 200");
    EXPECT_TRUE(l.peer.sent().empty());
    l.links.takeMessage = false;
    ASSERT_TRUE(l.peer.feed(text));
    EXPECT_EQ(l.opcodes(), std::vector<int>{ICLT_MESSAGE_REFUSED});
    // The refusal is a bare opcode and does not repeat the message.
    EXPECT_EQ(get32(l.peer.sent()[0], 1), 1u);
}

// ---- browsing

TEST(PeerMessages, BrowsingFollowsThePermission) {
    struct Case {
        int permission;
        bool isFriend;
        std::vector<int> answers;
    };
    // Permission 0 shows the directories to everyone and 1 only to friends. With 2 even a friend
    // is told there is nothing, and with 3 no answer goes out at all.
    const Case cases[] = {
        {0, false, {ICLT_SHARED_DIR_LIST}}, {1, false, {ICLT_NO_SHARED_FILES}}, {1, true, {ICLT_SHARED_DIR_LIST}},
        {2, true, {ICLT_NO_SHARED_FILES}},  {3, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.permission * 10 + c.isFriend);
        Link l;
        l.links.permission = c.permission;
        l.links.friendly = c.isFriend;
        ASSERT_TRUE(l.peer.feed(op(ICLT_ASK_SHARED_DIRS)));
        EXPECT_EQ(l.opcodes(), c.answers);
    }
}

TEST(PeerMessages, DirectoryListSkipsEmptyDirectoriesAndEndsWithIncomplete) {
    Link l;
    ASSERT_TRUE(l.peer.feed(op(ICLT_ASK_SHARED_DIRS)));
    Bytes list = l.peer.sent().at(0);
    // Three directories are shared, but the one without files is left out, so the count has to be
    // written after the skipping and not before.
    EXPECT_EQ(get32(list, 6), 2u);
    std::string body(list.begin() + 10, list.end());
    // The explicit length is needed because the 16-bit string lengths contain zero bytes, at which
    // the literal would otherwise end. 0x06 and 0x11 are the 6 and 17 letters of the names.
    EXPECT_EQ(body, std::string("\x06\x00/music\x11\x00!Incomplete Files", 2 + 6 + 2 + 17));
    EXPECT_EQ(get32(list, 1), static_cast<uint32_t>(list.size() - 5));

    // Received back by the peer that asked, the names reach the friend side.
    Link back;
    // The question has to be open before the list is fed, otherwise the answer would be ignored.
    back.peer.sendAskSharedDirs(nullptr);
    Bytes received = op(ICLT_SHARED_DIR_LIST);
    // Index 6 skips header and opcode; the opcode was already put in front by op.
    received.insert(received.end(), list.begin() + 6, list.end());
    ASSERT_TRUE(back.peer.feed(received));
    EXPECT_EQ(back.links.joined(), "browsable 1 | dirs 2");
    EXPECT_STREQ(back.links.names[1].c_str(), "!Incomplete Files");
    // Once: the same list again is ignored.
    ASSERT_TRUE(back.peer.feed(received));
    EXPECT_EQ(back.links.joined(), "browsable 1 | dirs 2");
}

TEST(PeerMessages, FileListOfADirectory) {
    Link l;
    Bytes ask = op(ICLT_ASK_SHARED_DIR_FILES);
    putText(ask, "/music");
    ASSERT_TRUE(l.peer.feed(ask));
    Bytes unknown = op(ICLT_ASK_SHARED_DIR_FILES);
    putText(unknown, "/nowhere");
    // An unknown directory is no offence: the request is accepted and only the answer is missing.
    ASSERT_TRUE(l.peer.feed(unknown));
    Bytes empty = op(ICLT_ASK_SHARED_DIR_FILES);
    putText(empty, "/empty");
    ASSERT_TRUE(l.peer.feed(empty));
    std::vector<Bytes> sent = l.peer.sent();
    ASSERT_EQ(sent.size(), 1u);  // unknown and empty directories get no answer
    EXPECT_EQ(sent[0][5], ICLT_SHARED_FILE_LIST);
    EXPECT_EQ(get32(sent[0], 1), static_cast<uint32_t>(sent[0].size() - 5));

    Link back;
    back.peer.sendAskSharedDirs("/music");
    // Drops the five header bytes, since feed expects a message to begin at its opcode.
    Bytes received(sent[0].begin() + 5, sent[0].end());
    ASSERT_TRUE(back.peer.feed(received));
    EXPECT_EQ(back.links.joined(), "browsable 1 | files /music 1");
    // A list that does not read closes the connection.
    back.peer.sendAskSharedDirs("/music");
    Bytes broken = op(ICLT_SHARED_FILE_LIST);
    putText(broken, "/music");
    // Promises five files and ends there. The directory was asked for again just before, because
    // an ignored answer would not be read and so could not fail.
    put32(broken, 5);
    EXPECT_FALSE(back.peer.feed(broken));
}

// ---- lengths from the wire

TEST(PeerMessages, MessagesRunningPastTheirPacketCloseTheConnection) {
    struct Case {
        const char* name;
        Bytes packet;
    };
    Bytes backwards = hashMessage(ICLT_SENDING_PART);
    put32(backwards, 10);
    put32(backwards, 5);
    Bytes missingData = hashMessage(ICLT_SENDING_PART);
    put32(missingData, 0);
    put32(missingData, 4);
    // One byte of data where the range 0 to 4 promises four.
    put8(missingData, 1);
    Bytes hugeData = hashMessage(ICLT_SENDING_PART);
    put32(hugeData, 0);
    put32(hugeData, 0xFFFFFFFF);
    Bytes longName = hashMessage(ICLT_FILE_NAME);
    put16(longName, 300);
    Bytes badLength = op(ICLT_MESSAGE);
    put16(badLength, 0xFFFF);
    Bytes manyDirs = op(ICLT_SHARED_DIR_LIST);
    put32(manyDirs, 0xFFFFFFFF);
    put16(manyDirs, 0);
    Bytes shortDir = op(ICLT_SHARED_DIR_LIST);
    put32(shortDir, 2);
    putText(shortDir, "a");
    Bytes hashSet = hashMessage(ICLT_HASHSET_ANSWER);
    // Three hashes are announced and one follows, so the count has to be checked against the bytes
    // left.
    put16(hashSet, 3);
    putHash(hashSet, 1);
    Bytes bigMap = hashMessage(ICLT_FILE_STATUS);
    put16(bigMap, 0xFFFF);
    const std::vector<Case> cases = {
        {"short hash", Bytes{ICLT_NO_SUCH_FILE, 1, 2, 3}},
        {"block backwards", backwards},
        {"block data missing", missingData},
        {"block beyond the packet", hugeData},
        {"part request", Bytes{ICLT_REQUEST_PARTS, 1, 2}},
        {"name longer than the packet", longName},
        {"string length 0xFFFF", badLength},
        {"directory count beyond the packet", manyDirs},
        {"directory name missing", shortDir},
        {"more part hashes than bytes", hashSet},
        {"map bytes missing", bigMap},
        {"queue rank", Bytes{ICLT_QUEUE_RANK, 1}},
        {"change id", Bytes{ICLT_CHANGE_ID, 1, 2, 3, 4}},
        {"connect to", Bytes{ICLT_CONNECT_TO, 1, 2, 3, 4, 5}},
        {"new crumb", hashMessage(ICLT_NEW_CRUMB)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Link l;
        // Asked for, so that the answers are read.
        l.peer.getQuestions().askDirList();
        // The question is noted directly instead of through the sender, so no request is captured
        // and the check below can insist that nothing was sent.
        l.peer.getQuestions().askHashSet(hashOf(1));
        EXPECT_FALSE(l.peer.feed(c.packet));
        // A broken message must be refused before any reaction, not halfway through. Looking up
        // the download is not recorded as one.
        EXPECT_TRUE(l.links.calls.empty()) << l.links.joined();
        EXPECT_EQ(l.links.released, l.links.found);  // none kept
        EXPECT_TRUE(l.peer.sent().empty());
    }
}

// ---- answers only to questions

// The hash-set block of a file of two parts and forty crumbs: part hashes and
// crumb hashes, each behind its byte 1.
Bytes extendedHashSet(bool crumbsToo, size_t cut = 0) {
    // The whole block is 17 bytes of opcode and hash, 1 + 2 * 16 for the parts and 1 + 40 * 8 for
    // the crumbs, 371 in all. A 0 in place of the second 1 says that no crumb hashes follow.
    Bytes b = hashMessage(ICLT_HASHSET_EX_ANSWER);
    put8(b, 1);
    b.insert(b.end(), 2 * 16, 0xAB);
    put8(b, crumbsToo ? 1 : 0);
    if (crumbsToo) b.insert(b.end(), 40 * 8, 0xCD);
    // Shortens the message at its end, so 8 takes away exactly one crumb hash.
    b.resize(b.size() - cut);
    return b;
}

TEST(PeerMessages, HashSetsAreTakenOnlyFromThePeerAskedForThatFileAndOnce) {
    Bytes plain = hashMessage(ICLT_HASHSET_ANSWER);
    put16(plain, 2);
    plain.insert(plain.end(), 32, 0xAB);
    Link l;
    // Nobody asked: ignored, the connection stays.
    EXPECT_TRUE(l.peer.feed(plain));
    EXPECT_TRUE(l.peer.feed(extendedHashSet(true)));
    EXPECT_EQ(l.links.joined(), "");
    // Asked for another file: still nothing for this one.
    l.peer.sendHashSetRequest(hashOf(2));
    // The open question is for hash 2. An answer for hash 1 neither gets through nor closes the
    // connection.
    EXPECT_TRUE(l.peer.feed(extendedHashSet(true)));
    EXPECT_EQ(l.links.joined(), "");
    // Asked for this file: one answer is taken, a second one is not.
    l.peer.sendHashSetRequest(hashOf(1));
    EXPECT_TRUE(l.peer.feed(extendedHashSet(true)));
    // The first answer used up the question, so the repeated one is ignored like any unasked one.
    EXPECT_TRUE(l.peer.feed(extendedHashSet(true)));
    EXPECT_EQ(l.links.joined(), "hashSetEx at 17");
    l.links.calls.clear();
    l.peer.sendHashSetRequest(hashOf(1));
    // The older form of the answer is taken under the same kind of question as the extended form.
    EXPECT_TRUE(l.peer.feed(plain));
    EXPECT_EQ(l.links.joined(), "hashSet at 17");
    EXPECT_EQ(l.links.released, l.links.found);
}

TEST(PeerMessages, AnAskedHashSetThatFallsShortClosesTheConnection) {
    struct Case {
        const char* name;
        Bytes packet;
        // Kept means both that the connection stays and that the set reaches the download exactly
        // once. Once the question has been asked, a bad answer is refused instead of ignored.
        bool kept;
    };
    Bytes tooMany = hashMessage(ICLT_HASHSET_ANSWER);
    put16(tooMany, 3);  // three part hashes for a file of two parts
    tooMany.insert(tooMany.end(), 48, 0xAB);
    // The cuts fall at different places: in the last crumb hash, at the byte announcing the
    // crumbs, within the part hashes (22 of 32 bytes left), and before the block begins.
    const std::vector<Case> cases = {
        {"whole block", extendedHashSet(true), true},
        {"part hashes only", extendedHashSet(false), true},
        {"one crumb hash short", extendedHashSet(true, 8), false},
        {"crumb byte missing", extendedHashSet(false, 1), false},
        {"part hashes cut", [] { Bytes b = extendedHashSet(false, 1); b.resize(b.size() - 10); return b; }(), false},
        {"no block at all", hashMessage(ICLT_HASHSET_EX_ANSWER), false},
        {"more part hashes than parts", tooMany, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Link l;
        l.peer.sendHashSetRequest(hashOf(1));
        EXPECT_EQ(l.peer.feed(c.packet), c.kept);
        EXPECT_EQ(l.links.calls.size(), c.kept ? 1u : 0u) << l.links.joined();
        EXPECT_EQ(l.links.released, l.links.found);
    }
}

TEST(PeerMessages, BrowseAnswersAreTakenOnlyForTheDirectoryAskedAndWithinTheirLimits) {
    // Builds a list whose fields really are present: 26 bytes for each file and 4 for each tag.
    // Such a packet can be refused only for its limits, not for running short.
    auto fileList = [](const std::string& directory, uint32_t count, int tags) {
        Bytes b = op(ICLT_SHARED_FILE_LIST);
        putText(b, directory);
        put32(b, count);
        for (uint32_t i = 0; i < count; i++) {
            putHash(b, 9);
            put32(b, 0);
            put16(b, 0);
            put32(b, static_cast<uint32_t>(tags));
            for (int t = 0; t < tags; t++) {
                put8(b, 5);  // a one-byte tag without a name
                put16(b, 0);
                put8(b, 1);
            }
        }
        return b;
    };
    Link l;
    // Not asked, or asked for another directory: ignored.
    EXPECT_TRUE(l.peer.feed(fileList("/music", 1, 1)));
    l.peer.sendAskSharedDirs("/video");
    EXPECT_TRUE(l.peer.feed(fileList("/music", 1, 1)));
    EXPECT_EQ(l.links.joined(), "");
    // The directory asked for, once.
    l.peer.sendAskSharedDirs("/music");
    EXPECT_TRUE(l.peer.feed(fileList("/music", 2, 3)));
    EXPECT_TRUE(l.peer.feed(fileList("/music", 2, 3)));
    // Questions about different directories stand side by side: the one for "/video" is still open
    // after "/music" was asked and answered.
    EXPECT_TRUE(l.peer.feed(fileList("/video", 1, 1)));
    EXPECT_EQ(l.links.joined(), "browsable 1 | files /music 2 | browsable 1 | files /video 1");

    // Beyond the limits the answer is refused and the connection closed.
    struct Case {
        const char* name;
        Bytes packet;
    };
    Bytes manyDirs = op(ICLT_SHARED_DIR_LIST);
    put32(manyDirs, Peer::MAX_BROWSE_DIRS + 1);
    // Writes one empty name more than allowed, matching the count, so the packet is complete and
    // only the limit can refuse it.
    for (uint32_t i = 0; i <= Peer::MAX_BROWSE_DIRS; i++) put16(manyDirs, 0);
    // In the last case the tags take four bytes each and fill the byte limit by themselves; the
    // fields around them push the answer past it.
    const std::vector<Case> over = {
        {"too many directories", manyDirs},
        {"too many files", fileList("/music", Peer::MAX_BROWSE_FILES + 1, 0)},
        {"too many tags in a file", fileList("/music", 1, Peer::MAX_BROWSE_FILE_TAGS + 1)},
        {"too many bytes", fileList("/music", 1, static_cast<int>(Peer::MAX_BROWSE_ANSWER_BYTES / 4))},
    };
    for (const Case& c : over) {
        SCOPED_TRACE(c.name);
        Link big;
        // Both questions are open, so a refusal cannot come from an answer being unasked, which
        // would merely be ignored.
        big.peer.sendAskSharedDirs(nullptr);
        big.peer.sendAskSharedDirs("/music");
        EXPECT_FALSE(big.peer.feed(c.packet));
        EXPECT_EQ(big.links.joined(), "");
    }
    // At the limits the answers are taken.
    Link edge;
    edge.peer.sendAskSharedDirs(nullptr);
    Bytes dirs = op(ICLT_SHARED_DIR_LIST);
    put32(dirs, Peer::MAX_BROWSE_DIRS);
    for (uint32_t i = 0; i < Peer::MAX_BROWSE_DIRS; i++) put16(dirs, 0);
    EXPECT_TRUE(edge.peer.feed(dirs));
    edge.peer.sendAskSharedDirs("/music");
    // The tag limit holds for each file separately: two files may both reach it.
    EXPECT_TRUE(edge.peer.feed(fileList("/music", 2, Peer::MAX_BROWSE_FILE_TAGS)));
    EXPECT_EQ(edge.links.joined(), "browsable 1 | dirs 1000 | browsable 1 | files /music 2");
}

TEST(PeerMessages, NoSharedFilesAnswersOnlyABrowseRequest) {
    Link l;
    EXPECT_TRUE(l.peer.feed(op(ICLT_NO_SHARED_FILES)));
    EXPECT_EQ(l.links.joined(), "");
    l.peer.sendAskSharedDirs(nullptr);
    l.peer.sendAskSharedDirs("/music");
    // The one answer closes both open questions, yet the friend side hears of it once.
    EXPECT_TRUE(l.peer.feed(op(ICLT_NO_SHARED_FILES)));
    EXPECT_EQ(l.links.joined(), "sharesNothing | browsable 0");
    // It answered both questions: a list after it is not taken.
    Bytes dirs = op(ICLT_SHARED_DIR_LIST);
    put32(dirs, 0);
    EXPECT_TRUE(l.peer.feed(dirs));
    EXPECT_EQ(l.links.joined(), "sharesNothing | browsable 0");
}

TEST(PeerMessages, OneConnectRequestIsActedOnAtATime) {
    auto connectTo = [](uint16_t port) {
        Bytes b = op(ICLT_CONNECT_TO);
        put32(b, 0x0100007F);
        put16(b, port);
        return b;
    };
    Link l;
    EXPECT_TRUE(l.peer.feed(connectTo(5001)));
    // The first attempt is still being made: the others are dropped.
    l.links.dialing = true;
    // Dropped means ignored: the request has no effect, but the sender keeps its connection.
    EXPECT_TRUE(l.peer.feed(connectTo(5002)));
    EXPECT_TRUE(l.peer.feed(connectTo(5003)));
    // Once it is over, the next request is acted on.
    l.links.dialing = false;
    EXPECT_TRUE(l.peer.feed(connectTo(5004)));
    // The requests for ports 5002 and 5003 are not made up for later. 16777343 is 0x0100007F, the
    // address 127.0.0.1.
    EXPECT_EQ(l.links.joined(), "connectTo 16777343:5001 | connectTo 16777343:5004");
}

}  // namespace
