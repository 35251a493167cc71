#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "common/list/LL.h"
#include "net/ClockedConnection.h"
#include "net/TCPReadPacket.h"
#include "zqmin/string/zq_str.h"

class SendBudget;
class TCPPacket;
class zq_protocol;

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
    // No further packets are read while the send queue holds READ_PAUSE_BYTES:
    // a peer that asks without reading the answers waits for its own.
    bool wantsRead() override { return held.load() < READ_PAUSE_BYTES; }
    bool needsService() override { return closeNowFlag; }

    // Handlers; false makes the connection leave the pool. The reader stands after
    // the opcode and is bounded by the packet's length.
    virtual bool processPacket(int opcode, zq_file* packet);
    virtual bool processFirstPacket(int opcode, zq_file* packet);
    // The largest length the first packet may announce: a protocol whose first
    // packet is small refuses a longer one before reading any of it.
    virtual uint32_t firstPacketLimit() const { return TCPReadPacket::MAX_LENGTH; }
    // Told when the first packet announced more than firstPacketLimit; the
    // connection then leaves.
    virtual void firstPacketTooLong(uint32_t announced) { (void)announced; }
    // A new connection for an accepted socket (null here).
    virtual TCPConnection* newConnection(zq_socket* socket) { (void)socket; return nullptr; }
    // Called on the core thread when the connection joins the pool after its
    // outgoing connect succeeded.
    virtual void onConnected() {}
    // Called on the core thread when the outgoing connect failed; the connection is
    // deleted right after.
    virtual void onConnectFailed() {}
    // Called on the connect thread when the outgoing connect failed at the proxy,
    // with the one line that names the proxy and the cause; printed here.
    virtual void reportProxyFailure(const char* line);
    virtual void displayName(zq_str& out) { out = ipText; }

    // Queues a packet to send (any thread); the connection owns it from then on.
    // The packet is refused (deleted) and the connection closes when its queue
    // holds MAX_QUEUED_SEND_BYTES already, or when the pool's SendBudget has no
    // room for it and this connection holds more than any other: a peer that
    // asks but never reads can't make the program hold its answers without end.
    void sendPacket(TCPPacket* packet);
    // The memory held by the packets in the send queue (Packet::heldBytes), sent
    // or not: a packet holds its buffer until it has left whole.
    int64_t queuedBytes() const { return held.load(); }
    // Bytes queued here or still held by the system for the peer: what the peer
    // has not received yet (as far as this side can tell).
    virtual int64_t bytesInFlight();
    // Bytes of the stream written to the socket since the connection was made.
    uint64_t getStreamWritten() const { return streamWritten; }
    // The stream offset below which every byte was acknowledged by the other end
    // of the socket. A byte at or above it had not reached the other side when
    // the last packet read from it was sent (that packet carried the
    // acknowledgement of everything received before it).
    virtual uint64_t streamAcknowledged();
    // True once a packet was refused for room (the connection is closing).
    bool sendQueueOverflowed() const { return overflowed.load(); }
    // Counts this connection's queue in the budget from now on (done when it
    // joins a pool, with the pool's budget); once only.
    void joinBudget(SendBudget* budget);
    // True once the connection is to leave at its next service step.
    bool isClosing() const { return closeNowFlag.load(); }
    // True once it left the pool or is to leave at its next service step: it
    // is deleted at the end of the pass (core thread).
    bool hasLeft() const { return leaving || closeNowFlag.load(); }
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
    // the flags of zq_socket::ready, 0 on time-out, failure or a quit. A proxy's
    // handshake has the whole timeout, however the wait is cut into steps.
    static int waitForConnect(zq_socket* socket, int timeout);
    // The memory the send queue may hold before a further packet closes the
    // connection. As large as the largest packet the framing accepts
    // (TCPReadPacket::MAX_LENGTH), so that one full-size answer can always queue
    // behind others; a connection holds at most this plus one packet.
    static constexpr int64_t MAX_QUEUED_SEND_BYTES = 8 * 1024 * 1024;
    // What the send queue may hold before reading pauses (see wantsRead): well
    // above the blocks an upload keeps in flight (two of at most 256 KiB).
    static constexpr int64_t READ_PAUSE_BYTES = 1024 * 1024;
    // A receive buffer at least this large is counted as freed memory when its
    // packet is done (see SendBudget::noteFreed).
    static constexpr int64_t LARGE_READ_BYTES = 1024 * 1024;
    // What one service step moves at most, so that one busy connection leaves
    // room for the others and for the rest of the core pass; a connection
    // that has more to move is ready again at once.
    static constexpr int64_t READ_BYTES_PER_STEP = 1024 * 1024;
    static constexpr int READ_PACKETS_PER_STEP = 64;
    static constexpr int64_t SEND_BYTES_PER_STEP = 1024 * 1024;
    // What the packets read in one step may add to the send queue (answers);
    // a peer that asks for much waits for the next pass, so that the pass goes
    // on to the others (an upload's blocks are sent in the meantime).
    static constexpr int64_t ANSWER_BYTES_PER_STEP = 64 * 1024;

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
    // Frees the receive buffer for the next packet.
    void resetRead();
    // Makes the line about a proxy that failed the connect, with the cause.
    void tellProxyFailure(zq_protocol& protocol, const char* cause);
    // Asks the pool to remove this connection; no further reads or sends follow.
    void leave();
    // The send queue and its count change only here, under the queue's lock.
    // enqueue is false (nothing queued) when the packet is refused for room or the
    // connection is closing;
    // the connections closed to make room (or this one) are appended to closed.
    bool enqueue(TCPPacket* packet, std::vector<TCPConnection*>& closed);
    void dequeue(TCPPacket* packet);
    // Takes every packet out of the queue, for deletion by the caller.
    std::vector<TCPPacket*> takeAll();
    // Deletes what a connection closed for room still holds, when that is safe
    // now (on the pool's serving thread); else it goes when the connection does.
    void freeClosed(const std::vector<TCPConnection*>& closed);

    bool connected;
    bool firstPacketSeen;
    // Written by the serving thread only.
    uint64_t streamWritten = 0;
    std::atomic<bool> closeNowFlag;
    bool leaving;
    TCPReadPacket readPacket;
    LLsafe sendQueue;
    // What the packets of the send queue hold (see queuedBytes); written under
    // the queue's lock only, read anywhere.
    std::atomic<int64_t> held;
    std::atomic<bool> overflowed;
    // The budget this connection joined (its pool's), left in the destructor.
    SendBudget* joinedBudget;
    uint32_t ip;
    int port;
    zq_str ipText;
};
