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
    void sendPacket(TCPPacket* packet);
    // Sends everything queued so far, then leaves the pool.
    void closeAfterSend();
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

protected:
    bool readOnce();
    bool sendOnce();
    bool dispatch();
    // Asks the pool to remove this connection; no further reads or sends follow.
    void leave();

    bool connected;
    bool firstPacketSeen;
    std::atomic<bool> closeNowFlag;
    bool leaving;
    TCPReadPacket readPacket;
    LLsafe sendQueue;
    uint32_t ip;
    int port;
    zq_str ipText;
};
