#pragma once
#include <cstdint>

#include "common/records/UserMeta.h"
#include "download/peer/PeerMessageLinks.h"
#include "download/peer/PeerQuestions.h"
#include "net/TCPConnection.h"

class Download;
class UniqueID;

// The data of MSG_CONNECT_FAILED: the address an outgoing peer connection dialled.
struct PeerAddress {
    uint32_t ip;  // memory order
    uint16_t port;
};

// One connection to another client. The first packet each way is the handshake:
// the side that dialled sends the hello, the side that accepted answers with the
// hello answer; both carry the sender's user record, its index server's address
// and the hello checksum, whose result marks the peer verified. The connection is
// then registered with the client pool.
//
// Holders take references; a connection nobody holds closes after its queued
// packets unless it lingers (accepted ones and those opened on a callback
// request). Every connection closes after IDLE_LIMIT ms without a received packet
// (counted from IDLE_START for one that never received any) unless it is kept;
// one the door accepted closes when its first packet has not come within
// HELLO_TIME_LIMIT_MS, so that a stranger cannot hold the door with silence.
// Everything runs on the core thread except onConnectFailed.
class Peer : public TCPConnection {
public:
    // Kept characters of the texts a peer sends.
    static constexpr int MAX_MESSAGE = 200;
    static constexpr int MAX_DIRECTORY = 200;
    static constexpr int MAX_FILE_NAME = 300;
    // Larger files than this need a part map from a peer that understands
    // crumb maps, and than PART_SIZE from any other peer.
    static constexpr uint32_t CRUMB_SIZE = 486400;
    static constexpr uint32_t PART_SIZE = 9728000;

    // Browse answers: the most directory names, the most files of one
    // directory, the most tags of one file record, and the most bytes one
    // file list may take. Far above what a shared directory holds, far below
    // what would fill memory.
    static constexpr uint32_t MAX_BROWSE_DIRS = 1000;
    static constexpr uint32_t MAX_BROWSE_FILES = 5000;
    static constexpr int MAX_BROWSE_FILE_TAGS = 64;
    static constexpr int64_t MAX_BROWSE_ANSWER_BYTES = 2 * 1024 * 1024;

    static constexpr int IDLE_START = 60000;
    static constexpr int IDLE_LIMIT = 120000;
    // A peer that dialled in sends its hello at once; this leaves room for a
    // slow link and a loaded machine.
    static constexpr int HELLO_TIME_LIMIT_MS = 10000;
    static constexpr uint8_t HELLO_MARKER = 16;
    // What follows the user record in a hello: server IPv4, server port, check bytes.
    static constexpr int64_t HELLO_TAIL = 4 + 2 + 4;
    // The longest first packet (a hello, or the answer to ours): the opcode, the
    // hello's marker, the largest user record and the tail. One announcing more
    // is refused before any of it is read.
    static constexpr uint32_t FIRST_PACKET_MOST = 1 + 1 + UserMeta::MAX_WIRE_BYTES + HELLO_TAIL;

    // An outgoing connection, not yet connected (ip in memory order).
    Peer(uint32_t ip, int port, bool lingers);
    // A connection over an accepted socket; it lingers.
    explicit Peer(zq_socket* socket);
    ~Peer() override;

    void clock(int elapsed) override;
    void name(zq_str& out) override;
    bool processPacket(int opcode, zq_file* packet) override;
    bool processFirstPacket(int opcode, zq_file* packet) override;
    uint32_t firstPacketLimit() const override { return FIRST_PACKET_MOST; }
    void firstPacketTooLong(uint32_t announced) override;
    TCPConnection* newConnection(zq_socket* socket) override;
    void onConnected() override;
    void onConnectFailed() override;
    // Peers come and go by the dozen: a proxy that fails them is told of in
    // verbose mode only (the server's connection tells it always).
    void reportProxyFailure(const char* line) override;
    // The user's name as the console may show it (control characters as '?').
    void displayName(zq_str& out) override;

    // The label names the holder; it is not kept.
    void addRef(const char* label);
    void release(const char* label);
    bool isDroppable() const { return lingers && refCount <= 0; }
    // Told to close to make room; it still counts until the socket pool drops it.
    void markDropped() { dropped = true; }
    bool isDropped() const { return dropped; }
    // The number the client pool gave it when it registered (0 before): unlike
    // the address, never the number of another connection.
    uint64_t getSerial() const { return serial; }
    void setSerial(uint64_t number) { serial = number; }
    void setKeep(bool flag);
    bool isUser(UserMeta* other) { return user.isSameUser(other); }
    // 0 stands for the socket's remote address.
    void setClientId(uint32_t id);
    // A received packet, a sent private message or ping, or upload data.
    void resetIdleTime() { idleTime = 1; }

    void sendHello();
    void sendHelloAnswer();

    // The messages after the handshake, each one packet queued on the connection.
    void sendHashSetRequest(const UniqueID& fileHash);
    // False (nothing sent) when the file is small enough to need no part map.
    bool sendSetRequestedFile(Download* download);
    // Whether a file of that size needs a part map from a peer with that "pr".
    static bool needsPartMap(uint32_t size, uint32_t peerPr) { return size > (peerPr == 1 ? CRUMB_SIZE : PART_SIZE); }
    void sendRequestParts(Download* download, const uint32_t starts[3], const uint32_t ends[3]);
    void sendHashSetEx(const UniqueID& fileHash);
    void sendFileStatus(const UniqueID& fileHash);
    // A null directory asks for the directory list.
    void sendAskSharedDirs(const char* directory);
    void sendSharedFileList(const char* directory);
    void sendSharedDirList();
    void sendNoSharedFiles();
    void sendChangeId();
    void sendMessage(const char* text);
    void sendCancelTransfer();
    void sendSlotRequest(const UniqueID& fileHash);
    void sendSlotOpen();
    void sendNoSlot();
    void sendNoSuchFile(const UniqueID& fileHash);
    void sendRequestFileName(const UniqueID& fileHash);
    void sendConnectTo(uint32_t ip, uint16_t port);
    void sendHaveFile(const UniqueID& fileHash);
    void sendQueueRank(uint32_t rank);
    void sendPing();
    void sendAskPartner(const UniqueID& fileHash);
    void sendNewCrumb(const UniqueID& fileHash, uint32_t crumb);
    void sendGatewaySignal();

    // What the messages reach beyond the connection; null restores the program's own.
    void setLinks(PeerMessageLinks* l) { links = l ? l : &coreLinks; }
    // Tells a peer with a high ID that is not the address it connects from.
    void checkClientId();

    UserMeta* getUser() { return &user; }
    int getRefCount() const { return refCount; }
    bool getLingers() const { return lingers; }
    bool getKeep() const { return keep; }
    int getIdleTime() const { return idleTime; }
    uint32_t getPr() const { return pr; }
    bool isVerified() const { return user.verified == 1; }
    PeerQuestions& getQuestions() { return asked; }

protected:
    bool handleHello(zq_file* in);
    // The user record of a hello or hello answer; false (with a verbose line)
    // for one that is too large or does not read.
    bool readUserRecord(zq_file* in);
    // Refuses a message (verbose line); false closes the connection.
    bool refuse(const char* what);
    // One message after the handshake; false closes the connection.
    bool handleMessage(int opcode, zq_file* in);
    // The file status answer: the map is bad when its bit count fits neither
    // the download's parts nor its crumbs.
    bool handleFileStatus(zq_file* in);
    void handleSharedDirsRequest(zq_file* in, bool withDirectory);
    bool handleSharedFileList(zq_file* in);
    bool handleSharedDirList(zq_file* in);
    bool handleNoSharedFiles();
    bool handleHashSet(int opcode, zq_file* in);
    void handleConnectTo(zq_file* in);
    // A message about a file: the download of the hash (read first), if any.
    template <class Reaction> void withDownload(zq_file* in, Reaction reaction);
    bool handleHelloAnswer(zq_file* in);
    // Reads the server address that follows the record, then the check.
    void readServerAndCheck(zq_file* in);
    uint32_t remoteIP();

    UserMeta user;
    int32_t refCount;
    bool lingers;
    bool keep;
    int32_t idleTime;
    uint32_t pr;
    bool dropped = false;
    // Accepted by the door and its first packet not yet read: the time it has had.
    bool awaitingHello = false;
    int32_t helloWaitMs = 0;
    // A close queued because the last holder let go; a new holder takes it back.
    bool closingUnheld = false;
    uint64_t serial = 0;
    // The connection the last acted-on ICLT_CONNECT_TO asked for: another is
    // acted on only once that attempt is over.
    uint32_t connectToIp = 0;
    uint16_t connectToPort = 0;
    PeerQuestions asked;
    PeerMessageLinks coreLinks;
    PeerMessageLinks* links = &coreLinks;
};
