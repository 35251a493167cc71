// The senders of the client-to-client messages after the handshake.
#include <cstring>
#include <string>
#include <vector>

#include "common/bits/BoolArray.h"
#include "common/digest/UniqueID.h"
#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "core/NetworkGateway.h"
#include "core/CoreOptions.h"
#include "common/output/UIGateway.h"
#include "download/Download.h"
#include "download/peer/Peer.h"
#include "download/peer/PeerOpcode.h"
#include "net/TCPPacket.h"
#include "zqmin/string/zq_str.h"

namespace {

// A packet whose length field counts the opcode and `body` bytes; the stream
// stands after the opcode.
TCPPacket* message(int opcode, int body) {
    // The 1 is the opcode byte, so a body of 16 gives a length of 17. Senders that can't tell
    // their size up front pass the part they know and call fixLength() once the rest is written.
    TCPPacket* packet = new TCPPacket(1 + body, PEER_PROTOCOL);
    packet->getStream()->write_8(static_cast<uint8_t>(opcode));
    return packet;
}

void writeHash(zq_file* out, const UniqueID& hash) { out->write(hash.data, 16); }

// A gateway's values win; the core options are read only while there is no gateway.
uint32_t ownId() { return g_networkGateway ? g_networkGateway->getOwnId() : g_coreOptions.getOwnId(); }
uint32_t serverIp() { return g_networkGateway ? g_networkGateway->getServerIp() : g_coreOptions.getServerIp(); }

// A text as it fits a string field: longer ones are cut to the field's limit.
std::string fieldText(const char* text) {
    // Null becomes an empty string, so callers can use size() and c_str() without a test of their
    // own.
    std::string kept = text ? text : "";
    if (kept.size() > static_cast<size_t>(ZQ_MAX_STRING)) kept.resize(ZQ_MAX_STRING);
    return kept;
}

}  // namespace

void Peer::sendHashSetRequest(const UniqueID& fileHash) {
    // Noted before the packet goes out, so that the answer finds its question open.
    asked.askHashSet(fileHash);
    // Only the opcode depends on pr; both requests carry the same 16-byte body.
    TCPPacket* packet = message(pr == 1 ? ICLT_HASHSET_EX_REQUEST : ICLT_HASHSET_REQUEST, 16);
    writeHash(packet->getStream(), fileHash);
    sendPacket(packet);
}

bool Peer::sendSetRequestedFile(Download* download) {
    if (!download || !download->getPartialFile()) return false;
    // False tells the caller that no packet was sent, here because the size and pr call for no
    // part map.
    if (!needsPartMap(download->getSize(), pr)) return false;
    TCPPacket* packet = message(ICLT_SET_REQUESTED_FILE, 16);
    writeHash(packet->getStream(), download->getFileHash());
    sendPacket(packet);
    return true;
}

void Peer::sendRequestParts(Download* download, const uint32_t starts[3], const uint32_t ends[3]) {
    if (!download) return;
    // The hash, then six 32-bit values: 16 + 24 bytes.
    TCPPacket* packet = message(ICLT_REQUEST_PARTS, 16 + 24);
    zq_file* out = packet->getStream();
    writeHash(out, download->getFileHash());
    // The three starts go out before the three ends, not as pairs. Unused slots are written too,
    // since the body has a fixed size.
    for (int i = 0; i < 3; i++) out->write_32(starts[i]);
    for (int i = 0; i < 3; i++) out->write_32(ends[i]);
    sendPacket(packet);
}

void Peer::sendHashSetEx(const UniqueID& fileHash) {
    FileMeta* entry = links->findShared(fileHash);
    if (!entry) {
        sendNoSuchFile(fileHash);
        return;
    }
    // Counts the hash alone. The size of the hash sets is known only after writeHashSets(), so
    // fixLength() has to come after it and before sending.
    TCPPacket* packet = message(ICLT_HASHSET_EX_ANSWER, 16);
    writeHash(packet->getStream(), fileHash);
    entry->writeHashSets(packet->getStream());
    packet->fixLength();
    sendPacket(packet);
}

void Peer::sendFileStatus(const UniqueID& fileHash) {
    FileMeta* entry = links->findShared(fileHash);
    if (!entry) {
        sendNoSuchFile(fileHash);
        return;
    }
    BoolArray map;  // a complete file: no bits
    if (!entry->getPath()[0]) {
        // Shared while it downloads: the parts (or crumbs) verified so far.
        Download* download = links->findDownload(fileHash);
        bool known = download && links->verifiedMap(download, pr == 1, map);
        // Comes before the test of known, so that the early return can't skip it.
        links->releaseDownload(download);
        if (!known) {
            sendNoSuchFile(fileHash);
            return;
        }
    }
    // The count and count / 8 + 1 bytes; an empty map still takes its one
    // unused byte so that peers find the length they expect.
    uint32_t bits = map.getCount() > 0xFFFF ? 0xFFFF : map.getCount();
    // For 9 bits the map takes 9 / 8 + 1 = 2 bytes and the body is 20. For 8 bits it also takes 2,
    // the last one unused.
    TCPPacket* packet = message(ICLT_FILE_STATUS, 16 + 2 + static_cast<int>(bits / 8 + 1));
    zq_file* out = packet->getStream();
    writeHash(out, fileHash);
    // Without bits the body is 19 bytes: the hash, a zero count and the one byte of padding.
    if (bits == 0) {
        out->write_16(0);
        out->write_8(0);
    } else {
        map.write(out);
    }
    sendPacket(packet);
}

void Peer::sendAskSharedDirs(const char* directory) {
    // Null asks for the list of directories, a name for the files in that directory. Each kind is
    // noted as its own question.
    if (!directory) {
        asked.askDirList();
        sendPacket(message(ICLT_ASK_SHARED_DIRS, 0));
        return;
    }
    // Cut before anything uses it, since the noted question, the packet size and the written text
    // all come from this copy. The packet carries this name; only the question is shortened
    // further, to MAX_DIRECTORY.
    std::string name = fieldText(directory);
    // The answer names the directory as a reader keeps it.
    asked.askDirFiles(name.substr(0, MAX_DIRECTORY));
    TCPPacket* packet = message(ICLT_ASK_SHARED_DIR_FILES, 2 + static_cast<int>(name.size()));
    zq_write_string(name.c_str(), packet->getStream());
    sendPacket(packet);
}

void Peer::sendSharedFileList(const char* directory) {
    zq_str shown;
    displayName(shown);
    // Any peer can ask again and again: the log keeps a few of these and counts the rest.
    if (g_uiGateway)
        g_uiGateway->logRepeatable("Sending Shared File List (%s): %s", directory ? directory : "", shown.c_str());
    // A null directory is still logged, but gets no packet.
    if (!directory) return;
    FileList files;
    if (!links->dirFiles(directory, files)) return;
    if (files.count() > 0) {
        {
            // The guard has a block of its own so that it is gone before toNetwork() and
            // deleteAll() use the same list.
            LLsafe::Guard records(files.getList());
            // Changes the records in place, so it must run before toNetwork() writes them.
            for (LLNode* cursor = nullptr; void* element = records.next(cursor);)
                static_cast<FileMeta*>(element)->stripLocalTags();
        }
        std::string name = fieldText(directory);
        // Counts only the name with its 2-byte length; fixLength() adds the records once they are
        // written.
        TCPPacket* packet = message(ICLT_SHARED_FILE_LIST, 2 + static_cast<int>(name.size()));
        zq_write_string(name.c_str(), packet->getStream());
        files.toNetwork(packet->getStream());
        packet->fixLength();
        sendPacket(packet);
    }
    // Also reached when the list is empty, in which case nothing was sent.
    files.deleteAll();
}

void Peer::sendSharedDirList() {
    zq_str shown;
    displayName(shown);
    if (g_uiGateway) g_uiGateway->logRepeatable("Sending Shared Directory List: %s", shown.c_str());
    std::vector<zq_str> directories;
    links->shareDirs(directories);
    std::vector<std::string> kept;
    // Starts with the 4 bytes of the name count. Two kept names of 5 and 7 characters then give 4
    // + 7 + 9 = 20.
    int body = 4;
    for (zq_str& directory : directories) {
        FileList files;
        // The files are fetched only to see whether there are any, then dropped at once. A
        // directory without files is left out, as sendSharedFileList() would send nothing for it.
        bool listed = links->dirFiles(directory.c_str(), files) && files.count() > 0;
        files.deleteAll();
        if (!listed) continue;
        kept.push_back(fieldText(directory.c_str()));
        body += 2 + static_cast<int>(kept.back().size());
    }
    TCPPacket* packet = message(ICLT_SHARED_DIR_LIST, body);
    zq_file* out = packet->getStream();
    // Counts the kept names, not all shared directories, and so matches the number of strings
    // written next. With none kept, a list with count 0 still goes out.
    out->write_32(static_cast<uint32_t>(kept.size()));
    for (const std::string& name : kept) zq_write_string(name.c_str(), out);
    sendPacket(packet);
}

void Peer::sendNoSharedFiles() { sendPacket(message(ICLT_NO_SHARED_FILES, 0)); }

void Peer::sendChangeId() {
    // Two 32-bit values, the own ID first and the server address second.
    TCPPacket* packet = message(ICLT_CHANGE_ID, 8);
    packet->getStream()->write_32(ownId());
    packet->getStream()->write_32(serverIp());
    sendPacket(packet);
}

void Peer::sendMessage(const char* text) {
    // Text over the limit is cut, not spread over several messages, and null goes out as an empty
    // message. The size below is taken from the cut text.
    std::string kept = fieldText(text);
    TCPPacket* packet = message(ICLT_MESSAGE, 2 + static_cast<int>(kept.size()));
    zq_write_string(kept.c_str(), packet->getStream());
    sendPacket(packet);
    // Of the senders here, only this one and sendPing() reset the idle time themselves.
    resetIdleTime();
}

void Peer::sendCancelTransfer() { sendPacket(message(ICLT_CANCEL_TRANSFER, 0)); }

void Peer::sendSlotRequest(const UniqueID& fileHash) {
    TCPPacket* packet = message(ICLT_SLOT_REQUEST, 16);
    writeHash(packet->getStream(), fileHash);
    sendPacket(packet);
}

void Peer::sendSlotOpen() { sendPacket(message(ICLT_SLOT_OPEN, 0)); }

void Peer::sendNoSlot() { sendPacket(message(ICLT_NO_SLOT, 0)); }

// Also the reply of sendHashSetEx() and sendFileStatus() when they have nothing to give for that
// hash.
void Peer::sendNoSuchFile(const UniqueID& fileHash) {
    TCPPacket* packet = message(ICLT_NO_SUCH_FILE, 16);
    writeHash(packet->getStream(), fileHash);
    sendPacket(packet);
}

void Peer::sendRequestFileName(const UniqueID& fileHash) {
    TCPPacket* packet = message(ICLT_REQUEST_FILE_NAME, 16);
    writeHash(packet->getStream(), fileHash);
    sendPacket(packet);
}

void Peer::sendConnectTo(uint32_t address, uint16_t portNumber) {
    // 4 bytes of address and 2 of port.
    TCPPacket* packet = message(ICLT_CONNECT_TO, 6);
    packet->getStream()->write_32(address);
    packet->getStream()->write_16(portNumber);
    sendPacket(packet);
}

void Peer::sendHaveFile(const UniqueID& fileHash) {
    TCPPacket* packet = message(ICLT_HAVE_FILE, 16);
    writeHash(packet->getStream(), fileHash);
    sendPacket(packet);
}

void Peer::sendQueueRank(uint32_t rank) {
    TCPPacket* packet = message(ICLT_QUEUE_RANK, 4);
    packet->getStream()->write_32(rank);
    sendPacket(packet);
}

void Peer::sendPing() {
    sendPacket(message(ICLT_PING, 0));
    resetIdleTime();
}

void Peer::sendAskPartner(const UniqueID& fileHash) {
    TCPPacket* packet = message(ICLT_ASK_PARTNER, 16);
    writeHash(packet->getStream(), fileHash);
    sendPacket(packet);
}

void Peer::sendNewCrumb(const UniqueID& fileHash, uint32_t crumb) {
    // The hash and a 32-bit crumb number, 16 + 4 bytes.
    TCPPacket* packet = message(ICLT_NEW_CRUMB, 20);
    writeHash(packet->getStream(), fileHash);
    packet->getStream()->write_32(crumb);
    sendPacket(packet);
}

void Peer::sendGatewaySignal() { sendPacket(message(ICLT_GATEWAY_SIGNAL, 0)); }
