#pragma once
#include <atomic>
#include <cstdint>

#include "common/list/LL.h"
#include "net/ClockedConnection.h"
#include "net/TCPReadPacket.h"
#include "zqmin/string/zq_str.h"

class TCPPacket;

// A connection speaking the framed packet protocol shared by every TCP protocol of
// the program: marker byte, u32 little-endian length counting the opcode, opcode,
// arguments. Subclasses handle the packets.
class TCPConnection : public ClockedConnection {
public:
    // An outgoing connection, not yet connected (ip in memory order).
    TCPConnection(uint32_t ip, int port, uint8_t marker);
    // A connection over an accepted socket: address 0, empty IP text.
    TCPConnection(zq_socket* socket, uint8_t marker);
    ~TCPConnection() override;

    bool doTask() override;
    bool addToPool(SocketPool* pool) override;
    void name(zq_str& out) override { out = "TCP"; }
    bool wantsWrite() override;
    bool needsService() override { return closeNowFlag; }

    // Handlers; false makes the connection leave the pool. The reader stands after
    // the opcode and is bounded by the packet's length.
    virtual bool processPacket(int opcode, zq_file* packet);
    virtual bool processFirstPacket(int opcode, zq_file* packet);
    // A new connection for an accepted socket (null here).
    virtual TCPConnection* newConnection(zq_socket* socket) { (void)socket; return nullptr; }
    // Called on the core thread when the connection joins the pool after its
    // outgoing connect succeeded.
    virtual void onConnected() {}
    // Called on the core thread when the outgoing connect failed; the connection is
    // deleted right after.
    virtual void onConnectFailed() {}
    virtual void displayName(zq_str& out) { out = ipText; }

    // Queues a packet to send (any thread); the connection owns it from then on.
    // When MAX_QUEUED_SEND_BYTES or more wait already, the packet is deleted
    // instead and the connection closes: a peer that asks but never reads can't
    // make the program hold its answers without end.
    void sendPacket(TCPPacket* packet);
    // Bytes queued and not yet written to the socket.
    int64_t queuedBytes() const { return unsentBytes.load(); }
    // Bytes that may still be queued before the cap is reached.
    int64_t sendRoom() const {
        int64_t room = MAX_QUEUED_SEND_BYTES - unsentBytes.load();
        return room > 0 ? room : 0;
    }
    // Bytes queued here or still held by the system for the peer: what the peer
    // has not received yet (as far as this side can tell).
    virtual int64_t bytesInFlight();
    // True once the cap closed the connection.
    bool sendQueueOverflowed() const { return overflowed.load(); }
    // Sends everything queued so far, then leaves the pool.
    void closeAfterSend();
    // Takes back closes queued by closeAfterSend that were not carried out yet:
    // packets queued after them are then sent too. False when there was none.
    bool withdrawClose();
    // Leaves the pool at the next service step.
    void closeNow();
    // Makes the outgoing connection (on a connect thread): resolves, connects
    // through the installed protocol (and proxy) and waits up to CONNECT_TIMEOUT ms.
    // True when connected; the caller then hands the connection to the socket pool.
    bool connect();

    uint32_t getIP() const { return ip; }
    int getPort() const { return port; }
    const char* getIPText() const { return ipText.c_str(); }
    void peerIpText(zq_str& out);
    bool isConnected() const { return connected; }
    bool hadFirstPacket() const { return firstPacketSeen; }

    static const int CONNECT_TIMEOUT = 8000;
    // An outgoing connect waits in steps of this many ms and gives up between two
    // once the program is quitting: a quit never waits out a connect time-out.
    static const int CONNECT_WAIT_STEP_MS = 200;
    // Waits up to timeout ms for a connect on the socket to end, as connect() does;
    // the flags of zq_socket::ready, 0 on time-out, failure or a quit.
    static int waitForConnect(zq_socket* socket, int timeout);
    // The bytes that may wait in the send queue before a further packet closes
    // the connection. As large as the largest packet the framing accepts
    // (TCPReadPacket::MAX_LENGTH), so that one full-size answer can always queue
    // behind others; a connection holds at most this plus one packet.
    static constexpr int64_t MAX_QUEUED_SEND_BYTES = 8 * 1024 * 1024;
    // What one service step moves at most, so that one busy connection leaves
    // room for the others and for the rest of the core pass; a connection
    // that has more to move is ready again at once.
    static constexpr int64_t READ_BYTES_PER_STEP = 1024 * 1024;
    static constexpr int READ_PACKETS_PER_STEP = 64;
    static constexpr int64_t SEND_BYTES_PER_STEP = 1024 * 1024;

protected:
    // Reads one step's worth of packets; true when bytes came or a packet was
    // handled.
    bool readAvailable();
    // Writes queued packets until the socket or the upload budget takes no more
    // (or the step's share is sent); true when bytes went out.
    bool sendAvailable();
    // One read of the packet being received: 0 nothing more for now, 1 a packet
    // was completed and handled, 2 the connection is leaving. bytes: the body
    // bytes received.
    int readOnce(int* bytes);
    // One write of the head packet: 0 the socket or the budget took no more, 1 the
    // packet was completed (its onSent has run), 2 nothing to send or the
    // connection is leaving. bytes: the bytes written.
    int sendOnce(int* bytes);
    bool dispatch();
    // Asks the pool to remove this connection; no further reads or sends follow.
    void leave();

    bool connected;
    bool firstPacketSeen;
    std::atomic<bool> closeNowFlag;
    bool leaving;
    TCPReadPacket readPacket;
    LLsafe sendQueue;
    // Unsent bytes of the packets in the send queue (close packets count 0).
    std::atomic<int64_t> unsentBytes;
    std::atomic<bool> overflowed;
    uint32_t ip;
    int port;
    zq_str ipText;
};
