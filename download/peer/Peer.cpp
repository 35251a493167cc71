#include "download/peer/Peer.h"

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "common/meta/OneByteTags.h"
#include "common/text/TextUtil.h"
#include "core/CoreOptions.h"
#include "core/MessageQ.h"
#include "core/NetworkGateway.h"
#include "common/output/UIGateway.h"
#include "download/peer/ClientPool.h"
#include "download/peer/HelloChecksum.h"
#include "download/peer/PeerOpcode.h"
#include "net/IPUtil.h"
#include "net/TCPPacket.h"
#include "zqmin/error/zq_error.h"
#include "zqmin/memory/zq_memory.h"
#include "zqmin/net/zq_socket.h"

namespace {

const char* const PR_TAG = "pr";

uint16_t ownPort() { return g_networkGateway ? g_networkGateway->getOwnPort() : g_coreOptions.getOwnPort(); }
uint32_t serverIp() { return g_networkGateway ? g_networkGateway->getServerIp() : g_coreOptions.getServerIp(); }
uint16_t serverPort() { return g_networkGateway ? g_networkGateway->getServerPort() : g_coreOptions.getServerPort(); }

// Platform printf formatting of any length into a text.
__attribute__((format(printf, 2, 3))) void formatText(zq_str& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::unique_ptr<char[]> text(new char[length > 0 ? length + 1 : 1]);
    text[0] = 0;
    if (length > 0) vsnprintf(text.get(), length + 1, format, again);
    va_end(again);
    out = text.get();
}

// A growable memory stream whose buffer is freed with it.
struct RamBuffer {
    zq_ram_file_class file{nullptr, 0, 256};
    ~RamBuffer() { zq_free(file.buffer()); }
};

// The hello (with its marker byte) or the hello answer: opcode, own record, server
// address, then the four check bytes computed over the packet.
TCPPacket* buildHello(bool answer) {
    // The record is written once, so the length field always matches it.
    RamBuffer record;
    if (!g_coreOptions.writeOwnMeta(&record.file)) return nullptr;
    int recordSize = static_cast<int>(record.file.size());
    int length = recordSize + (answer ? 11 : 12);
    TCPPacket* packet = new TCPPacket(length, PEER_PROTOCOL);
    zq_file* out = packet->getStream();
    out->write_8(answer ? ICLT_HELLO_ANSWER : ICLT_HELLO);
    if (!answer) out->write_8(Peer::HELLO_MARKER);
    out->write(record.file.buffer(), recordSize);
    out->write_32(serverIp());
    out->write_16(serverPort());
    out->write_32(0);
    uint8_t* payload = reinterpret_cast<uint8_t*>(packet->data()) + TCPPacket::HEADER_SIZE;
    helloChecksum(payload, length, static_cast<int16_t>(ownPort()));
    return packet;
}

}  // namespace

Peer::Peer(uint32_t address, int portNumber, bool lingering)
    : TCPConnection(address, portNumber, PEER_PROTOCOL), refCount(0), lingers(lingering), keep(false),
      idleTime(IDLE_START), pr(0) {
    user.clientId = address;
    user.port = static_cast<uint16_t>(portNumber);
}

Peer::Peer(zq_socket* accepted)
    : TCPConnection(accepted, PEER_PROTOCOL), refCount(0), lingers(true), keep(false), idleTime(IDLE_START), pr(0),
      awaitingHello(true) {}

Peer::~Peer() {
    g_clientPool.removePeer(this);
}

TCPConnection* Peer::newConnection(zq_socket* accepted) { return new Peer(accepted); }

void Peer::addRef(const char*) {
    refCount++;
    // Let go a moment ago, held again before the close was carried out (a
    // queued peer is offered its slot in the same read as its rank): what the
    // new holder sends must not sit behind the close and be lost with it.
    if (closingUnheld && refCount > 0 && !dropped) {
        withdrawClose();
        closingUnheld = false;
    }
}

void Peer::release(const char*) {
    refCount--;
    if (refCount <= 0 && !lingers) {
        closeAfterSend();
        closingUnheld = true;
    }
}

void Peer::setKeep(bool flag) {
    keep = flag;
    if (flag) idleTime = 0;
}

void Peer::clock(int elapsed) {
    if (awaitingHello && elapsed > 0) {
        helloWaitMs = helloWaitMs > HELLO_TIME_LIMIT_MS - elapsed ? HELLO_TIME_LIMIT_MS + 1 : helloWaitMs + elapsed;
        if (helloWaitMs > HELLO_TIME_LIMIT_MS) closeNow();
    }
    if (!keep) {
        // Kept within range: the count is not needed past the limit.
        int64_t idle = static_cast<int64_t>(idleTime) + (elapsed > 0 ? elapsed : 0);
        idleTime = static_cast<int32_t>(idle > IDLE_LIMIT + 1 ? IDLE_LIMIT + 1 : idle);
        if (idle > IDLE_LIMIT) closeNow();
    }
    TCPConnection::clock(elapsed);
}

uint32_t Peer::remoteIP() {
    if (!socket) return 0;
    std::unique_ptr<zq_address> address(socket->peer_address());
    return addressToIP(address.get());
}

void Peer::setClientId(uint32_t id) {
    if (id == 0) id = remoteIP();
    user.clientId = id;
    ip = id;
    ipToString(ip, ipText);
}

void Peer::displayName(zq_str& out) { out = consoleText(user.getName()); }

void Peer::name(zq_str& out) {
    zq_str shown;
    displayName(shown);
    char rates[64];
    snprintf(rates, sizeof rates, "(%.2f,%.2f)", getReceiveAverage(), getSendAverage());
    formatText(out, "%s [%s:%d] (%d) %d %s [%d] keep: %d", shown.c_str(), ipText.c_str(),
               static_cast<int16_t>(user.port), idleTime, static_cast<int>(user.getSpecialInt(ST_VERSION)), rates,
               user.verified, keep ? 1 : 0);
}

void Peer::onConnected() {
    g_clientPool.dialEnded(this);
    sendHello();
}

void Peer::onConnectFailed() { g_messageQ.post(MSG_CONNECT_FAILED, new PeerAddress{ip, static_cast<uint16_t>(port)}); }

void Peer::reportProxyFailure(const char* line) {
    if (g_uiGateway) g_uiGateway->verbosePrint("%s\n", line);
}

void Peer::sendHello() { sendPacket(buildHello(false)); }

void Peer::sendHelloAnswer() { sendPacket(buildHello(true)); }

void Peer::checkClientId() {
    if (user.clientId <= UserMeta::HIGHEST_LOW_ID) return;
    if (user.clientId == remoteIP()) return;
    TCPPacket* packet = new TCPPacket(1, PEER_PROTOCOL);
    packet->getStream()->write_8(ICLT_ID_MISMATCH);
    sendPacket(packet);
}

bool Peer::processFirstPacket(int opcode, zq_file* in) {
    idleTime = 1;
    if (awaitingHello) {
        awaitingHello = false;
        g_clientPool.getArrivals().saidHello(this);
    }
    // A short hello fails its reads; the connection then closes without an answer.
    try {
        if (opcode == ICLT_HELLO) return handleHello(in);
        if (opcode == ICLT_HELLO_ANSWER) return handleHelloAnswer(in);
    } catch (zq_err&) {
    }
    return false;
}

void Peer::readServerAndCheck(zq_file* in) {
    user.serverIp = in->read_32();
    user.serverPort = in->read_16();
    // The check covers everything from the opcode to its own four bytes; a packet
    // that ends before them leaves the peer unverified.
    int64_t checked = in->tell() + 4;
    user.verified = 0;
    if (checked > in->size() || !in->has_data_pointer()) return;
    uint8_t* payload = static_cast<uint8_t*>(in->data_pointer(0));
    user.verified = helloChecksum(payload, static_cast<int>(checked), static_cast<int16_t>(user.port)) ? 1 : 0;
}

bool Peer::refuse(const char* what) {
    if (!g_uiGateway) return false;
    // An accepted connection knows its address only from the socket before
    // its hello is through.
    zq_str from = ipText;
    if (from.is_empty()) peerIpText(from);
    g_uiGateway->verbosePrint("%s from %s\n", what, from.c_str() ? from.c_str() : "");
    return false;
}

void Peer::firstPacketTooLong(uint32_t) { refuse("User record too large"); }

bool Peer::readUserRecord(zq_file* in) {
    // Measured before anything is read: the record is all the packet holds
    // besides the server address and the check bytes.
    if (in->size() - in->tell() > UserMeta::MAX_WIRE_BYTES + HELLO_TAIL) return refuse("User record too large");
    if (!user.fromNetwork(in)) return refuse("Bad user record");
    return true;
}

bool Peer::handleHello(zq_file* in) {
    if (in->read_8() != HELLO_MARKER) return false;
    if (!readUserRecord(in)) return false;
    pr = user.getInt(PR_TAG);
    // One connection per user: a second one is refused without an answer.
    if (g_clientPool.findPeer(&user)) return false;
    setClientId(user.clientId);
    readServerAndCheck(in);
    sendHelloAnswer();
    checkClientId();
    g_clientPool.addPeer(this);
    return true;
}

bool Peer::handleHelloAnswer(zq_file* in) {
    if (!readUserRecord(in)) return false;
    readServerAndCheck(in);
    pr = user.getInt(PR_TAG);
    setClientId(user.clientId);
    checkClientId();
    g_clientPool.addPeer(this);
    return true;
}
