// What a connection does with each client-to-client message after the
// handshake. Every count and length a message carries is checked against the
// bytes the packet still holds before anything is read, allocated or indexed;
// a message that does not fit its packet closes the connection.
#include <memory>
#include <string>
#include <vector>

#include "common/bits/BoolArray.h"
#include "common/digest/UniqueID.h"
#include "common/hash/FileHasher.h"
#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "common/strings/XMLStringTable.h"
#include "common/output/UIGateway.h"
#include "download/Download.h"
#include "download/peer/Peer.h"
#include "download/peer/PeerOpcode.h"
#include "net/TCPPacket.h"
#include "zqmin/error/zq_error.h"

namespace {

// A message whose counts or lengths run past its packet.
struct ShortMessage {};

int64_t remaining(zq_file* in) { return in->size() - in->tell(); }

void need(zq_file* in, int64_t bytes) {
    if (bytes < 0 || remaining(in) < bytes) throw ShortMessage();
}

void readHash(zq_file* in, UniqueID& hash) {
    need(in, 16);
    in->readAll(hash.data, 16);
}

// A string field: u16 length and the bytes; at most `maximum` are kept and the
// rest is passed over. The length 0xFFFF is never valid.
std::string readText(zq_file* in, int maximum) {
    need(in, 2);
    uint16_t length = in->read_16();
    if (length == 0xFFFF) throw ShortMessage();
    need(in, length);
    int kept = length < maximum ? length : maximum;
    std::string text(static_cast<size_t>(kept), '\0');
    if (kept > 0) in->readAll(text.data(), kept);
    in->seek(in->tell() + (length - kept));
    // Shown and stored as a C text: it ends at its first zero byte.
    return std::string(text.c_str());
}

// A bit map: u16 bit count, then count / 8 + 1 bytes when the count is not 0.
void readBitMap(zq_file* in, BoolArray& map) {
    need(in, 2);
    uint16_t bits = in->read_16();
    map = BoolArray(bits);
    if (bits == 0) return;
    need(in, map.storageSize());
    in->readAll(map.getStorage(), map.storageSize());
}

// A download found for a message: its reference goes back when the reaction
// is done, also when the reaction fails.
struct HeldDownload {
    PeerMessageLinks* links;
    Download* download;
    ~HeldDownload() { links->releaseDownload(download); }
};

TCPPacket* message(int opcode, int body) {
    TCPPacket* packet = new TCPPacket(1 + body, PEER_PROTOCOL);
    packet->getStream()->write_8(static_cast<uint8_t>(opcode));
    return packet;
}

void printText(const char* key, const char* english) {
    if (g_uiGateway) g_uiGateway->printLine("%s", g_xmlStringTable.text(key, english).c_str());
}

}  // namespace

template <class Reaction> void Peer::withDownload(zq_file* in, Reaction reaction) {
    UniqueID hash;
    readHash(in, hash);
    Download* download = links->findDownload(hash);
    if (!download) return;
    HeldDownload held{links, download};
    reaction(download);
}

bool Peer::processPacket(int opcode, zq_file* in) {
    idleTime = 1;
    try {
        return handleMessage(opcode, in);
    } catch (ShortMessage&) {
        if (g_uiGateway) g_uiGateway->verbosePrint("Short message %d from %s\n", opcode, ipText.c_str());
    } catch (zq_err&) {
    }
    return false;
}

bool Peer::handleMessage(int opcode, zq_file* in) {
    UniqueID hash;
    switch (opcode) {
    case ICLT_HELLO_ANSWER:
        return handleHelloAnswer(in);
    case ICLT_CLIENT_OLD:
        printText("clientOld", "Either your client or one you are connected to is out of date.");
        return true;
    case ICLT_SENDING_PART: {
        readHash(in, hash);
        int64_t at = in->tell();
        need(in, 8);
        uint32_t start = in->read_32();
        uint32_t end = in->read_32();
        // The block must be whole in the packet, and not run backwards.
        if (end < start) throw ShortMessage();
        need(in, static_cast<int64_t>(end) - start);
        // Data nobody asked this connection for, of a file we don't download
        // or beside the range asked, is never written: the sender goes.
        Download* download = links->findDownload(hash);
        if (!download) return refuse("Unasked data block");
        HeldDownload held{links, download};
        in->seek(at);
        if (!links->gotData(download, in, this)) return refuse("Unasked data block");
        return true;
    }
    case ICLT_REQUEST_PARTS:
        need(in, 16 + 24);
        links->requestParts(in, this);
        return true;
    case ICLT_NO_SUCH_FILE:
        withDownload(in, [&](Download* d) { links->noFile(d, this); });
        return true;
    case ICLT_END_OF_DOWNLOAD:
    case ICLT_CANCEL_TRANSFER:
        if (opcode == ICLT_END_OF_DOWNLOAD) readHash(in, hash);
        links->dropConnection(this);
        return true;
    case ICLT_CHANGE_ID: {
        need(in, 8);
        uint32_t id = in->read_32();
        user.serverIp = in->read_32();
        setClientId(id);
        return true;
    }
    case ICLT_MESSAGE: {
        std::string text = readText(in, MAX_MESSAGE);
        if (!links->gotMessage(&user, text.c_str())) sendPacket(message(ICLT_MESSAGE_REFUSED, 0));
        return true;
    }
    case ICLT_SET_REQUESTED_FILE:
        readHash(in, hash);
        sendFileStatus(hash);
        return true;
    case ICLT_FILE_STATUS:
        return handleFileStatus(in);
    case ICLT_HASHSET_REQUEST:
        readHash(in, hash);
        return true;
    case ICLT_HASHSET_ANSWER:
        return handleHashSet(opcode, in);
    case ICLT_MESSAGE_REFUSED:
        links->messageRefused(&user);
        return true;
    case ICLT_SLOT_REQUEST:
        readHash(in, hash);
        links->queueRequest(this, hash);
        return true;
    case ICLT_SLOT_OPEN:
        // The slot offer gives this reference back when it is done.
        addRef("ICLT_SLOT_OPEN");
        links->openSlot(this);
        return true;
    case ICLT_NO_SLOT:
        links->noSlot(this);
        return true;
    case ICLT_REQUEST_FILE_NAME: {
        readHash(in, hash);
        FileMeta* entry = links->findShared(hash);
        if (!entry) return true;
        std::string name = entry->getName();
        if (name.size() > static_cast<size_t>(ZQ_MAX_STRING)) name.resize(ZQ_MAX_STRING);
        TCPPacket* packet = message(ICLT_FILE_NAME, 16 + 2 + static_cast<int>(name.size()));
        packet->getStream()->write(hash.data, 16);
        zq_write_string(name.c_str(), packet->getStream());
        sendPacket(packet);
        return true;
    }
    case ICLT_FILE_NAME:
        withDownload(in, [&](Download* d) {
            std::string name = readText(in, MAX_FILE_NAME);
            links->gotFileName(d, name.c_str(), this);
        });
        return true;
    case ICLT_CONNECT_TO:
        handleConnectTo(in);
        return true;
    case ICLT_HAVE_FILE:
        readHash(in, hash);
        links->addSource(hash, &user, this);
        return true;
    case ICLT_QUEUE_RANK:
        need(in, 4);
        links->queueRank(this, static_cast<int>(in->read_32()));
        return true;
    case ICLT_ASK_SHARED_DIRS:
        handleSharedDirsRequest(in, false);
        return true;
    case ICLT_ASK_SHARED_DIR_FILES:
        handleSharedDirsRequest(in, true);
        return true;
    case ICLT_SHARED_DIR_LIST:
        return handleSharedDirList(in);
    case ICLT_SHARED_FILE_LIST:
        return handleSharedFileList(in);
    case ICLT_NO_SHARED_FILES:
        return handleNoSharedFiles();
    case ICLT_PING:
        sendPacket(message(ICLT_PONG, 0));
        return true;
    case ICLT_PONG:
        return true;
    case ICLT_GATEWAY_SIGNAL:
        links->gatewaySignal();
        return true;
    case ICLT_ASK_PARTNER: {
        readHash(in, hash);
        links->addSource(hash, &user, this);
        bool accepted = links->acceptPartner(this, hash);
        TCPPacket* packet = message(accepted ? ICLT_PARTNER_ACCEPTED : ICLT_PARTNER_REFUSED, 16);
        packet->getStream()->write(hash.data, 16);
        sendPacket(packet);
        return true;
    }
    case ICLT_PARTNER_REFUSED:
        withDownload(in, [&](Download* d) { links->partnerDeclined(d, this); });
        return true;
    case ICLT_PARTNER_ACCEPTED:
        withDownload(in, [&](Download* d) { links->partnerAccepted(d, this); });
        return true;
    case ICLT_HASHSET_EX_ANSWER:
        return handleHashSet(opcode, in);
    case ICLT_HASHSET_EX_REQUEST:
        readHash(in, hash);
        sendHashSetEx(hash);
        return true;
    case ICLT_NEW_CRUMB: {
        readHash(in, hash);
        need(in, 4);
        uint32_t crumb = in->read_32();
        Download* download = links->findDownload(hash);
        if (!download) return true;
        HeldDownload held{links, download};
        if (crumb < links->crumbCount(download)) links->newCrumb(download, this, crumb);
        return true;
    }
    case ICLT_ID_MISMATCH:
        links->idMismatch();
        return true;
    default:
        return TCPConnection::processPacket(opcode, in);
    }
}

bool Peer::handleFileStatus(zq_file* in) {
    UniqueID hash;
    readHash(in, hash);
    BoolArray map;
    readBitMap(in, map);
    Download* download = links->findDownload(hash);
    if (!download) return true;
    HeldDownload held{links, download};

    uint32_t bits = map.getCount();
    uint32_t parts = links->downloadSize(download) / PART_SIZE + 1;
    uint32_t crumbs = links->crumbCount(download);
    if (bits == 0) {
        // The whole file.
        map = BoolArray(crumbs);
        map.setAll(true);
    } else if (bits == parts) {
        // A part map: each part stands for its crumbs.
        BoolArray widened(crumbs);
        for (uint32_t j = 0; j < crumbs; j++) widened.set(j, j / 20 < bits && map.get(j / 20));
        map = widened;
    } else if (bits != crumbs) {
        zq_str shown;
        displayName(shown);
        if (g_uiGateway) {
            // The warning alone, then again with the peer and the counts.
            zq_str warning = g_xmlStringTable.text("peerSentBadGaps", "Peer sent bad file gaps:");
            g_uiGateway->printLine("%s", warning.c_str());
            g_uiGateway->printLine("%s %s (%d[%d or %d])", warning.c_str(), shown.c_str(), static_cast<int>(bits),
                                   static_cast<int>(parts), static_cast<int>(crumbs));
        }
        return false;
    }
    links->gotPartMap(download, this, &map);
    return true;
}

void Peer::handleSharedDirsRequest(zq_file* in, bool withDirectory) {
    std::string directory;
    if (withDirectory) directory = readText(in, MAX_DIRECTORY);
    int permission = links->browsePermission();
    bool answer = permission == 0 || (permission == 1 && links->isFriend(&user));
    if (!answer) {
        if (permission == 1 || permission == 2) sendNoSharedFiles();
        return;
    }
    if (withDirectory)
        sendSharedFileList(directory.c_str());
    else
        sendSharedDirList();
}

bool Peer::handleSharedDirList(zq_file* in) {
    // Only an answer to our own browse request is read at all.
    if (!asked.answerDirList()) {
        refuse("Unasked directory list");
        return true;
    }
    need(in, 4);
    uint32_t count = in->read_32();
    if (count > MAX_BROWSE_DIRS) return refuse("Too many directories");
    // Every name takes at least its two length bytes.
    need(in, static_cast<int64_t>(count) * 2);
    std::vector<zq_str> names;
    names.reserve(count);
    for (uint32_t i = 0; i < count; i++) names.push_back(zq_str(readText(in, MAX_DIRECTORY).c_str()));
    links->setBrowsable(&user, 1);
    links->gotDirList(&user, names);
    return true;
}

bool Peer::handleSharedFileList(zq_file* in) {
    std::string directory = readText(in, MAX_DIRECTORY);
    if (!asked.answerDirFiles(directory)) {
        refuse("Unasked file list");
        return true;
    }
    // The list's size and file count are checked before any record is made;
    // the tags of each record once it is read.
    if (remaining(in) > MAX_BROWSE_ANSWER_BYTES) return refuse("File list too large");
    need(in, 4);
    int64_t at = in->tell();
    uint32_t count = in->read_32();
    in->seek(at);
    if (count > MAX_BROWSE_FILES) return refuse("Too many files");
    std::unique_ptr<FileList> list(new FileList);
    bool read = false;
    try {
        read = list->fromNetwork(in);
    } catch (...) {
        read = false;
    }
    if (read) {
        LLsafe::Guard files(list->getList());
        for (LLNode* cursor = nullptr; void* element = files.next(cursor);)
            if (static_cast<Meta*>(element)->tagCount() > MAX_BROWSE_FILE_TAGS) read = false;
    }
    if (!read) {
        list->deleteAll();
        return refuse("Bad file list");
    }
    links->setBrowsable(&user, 1);
    links->gotFileList(&user, directory.c_str(), list.release());
    return true;
}

bool Peer::handleNoSharedFiles() {
    if (!asked.answerNoFiles()) {
        refuse("Unasked browse answer");
        return true;
    }
    printText("clientDoesntGiveOutFiles", "Client does not give out files");
    links->sharesNothing(&user);
    links->setBrowsable(&user, 0);
    return true;
}

bool Peer::handleHashSet(int opcode, zq_file* in) {
    UniqueID hash;
    readHash(in, hash);
    // Hashes are taken only from a peer we asked, for that file, once.
    if (!asked.answerHashSet(hash)) {
        refuse("Unasked hash set");
        return true;
    }
    Download* download = links->findDownload(hash);
    if (!download) return true;
    HeldDownload held{links, download};
    // The whole answer must be in the packet: a short one closes the connection.
    uint64_t size = links->downloadSize(download);
    uint32_t parts = static_cast<uint32_t>(partCountOf(size));
    uint32_t crumbs = static_cast<uint32_t>(crumbCountOf(size));
    int64_t at = in->tell();
    if (opcode == ICLT_HASHSET_ANSWER) {
        need(in, 2);
        uint16_t count = in->read_16();
        if (count > parts) throw ShortMessage();
        need(in, static_cast<int64_t>(count) * 16);
    } else {
        // The hash-set block: part hashes for two parts or more, crumb hashes
        // for two crumbs or more, each behind a byte that says whether they follow.
        if (parts >= 2) {
            need(in, 1);
            if (in->read_8() == 1) {
                need(in, static_cast<int64_t>(parts) * 16);
                in->seek(in->tell() + static_cast<int64_t>(parts) * 16);
            }
        }
        if (crumbs >= 2) {
            need(in, 1);
            if (in->read_8() == 1) need(in, static_cast<int64_t>(crumbs) * 8);
        }
    }
    in->seek(at);
    if (opcode == ICLT_HASHSET_ANSWER)
        links->setHashSet(download, in);
    else
        links->setHashSetEx(download, in);
    return true;
}

void Peer::handleConnectTo(zq_file* in) {
    need(in, 6);
    uint32_t address = in->read_32();
    uint16_t portNumber = in->read_16();
    // A low ID can't be dialled.
    if (address <= UserMeta::HIGHEST_LOW_ID) return;
    // One attempt per asking peer at a time: a flood of requests would
    // otherwise start a connect for each.
    if (connectToIp != 0 && links->isDialing(connectToIp, connectToPort)) {
        refuse("Connect request ignored while one is pending");
        return;
    }
    connectToIp = address;
    connectToPort = portNumber;
    UserMeta target;
    target.clientId = address;
    target.port = portNumber;
    links->connectTo(&target);
}
