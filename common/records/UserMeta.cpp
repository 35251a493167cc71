/*
 * Reads, writes, copies and compares one user's record, whose fixed fields come before the tag
 * list that Meta handles. The wire and disk forms hold the same fixed fields in different orders,
 * so a record must be read by the counterpart of the method that wrote it. A zq_err thrown on the
 * way ends as a false return. A failed read may already have overwritten fields, so the record
 * counts only after true.
 */
#include "common/records/UserMeta.h"
#include <cstdio>
#include "common/meta/MetaOutput.h"
#include "common/meta/MetaTag.h"
#include "common/meta/OneByteTags.h"
#include "zqmin/error/zq_error.h"
#include "zqmin/file/zq_file.h"

namespace {

// An address with the first octet in the lowest byte, dotted.
zq_str dotted(uint32_t address) {
    zq_str text;
    char buffer[16];
    snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", address & 0xFF, (address >> 8) & 0xFF, (address >> 16) & 0xFF,
             (address >> 24) & 0xFF);
    text = buffer;
    return text;
}

}  // namespace

UserMeta::UserMeta() : clientId(0), serverIp(0), port(0), serverPort(0), verified(0), friendState(0) {}

// The cast is needed because assign takes a non-const pointer.
UserMeta::UserMeta(const UserMeta& other) : UserMeta() { assign(const_cast<UserMeta*>(&other)); }

UserMeta::~UserMeta() {}

// The 22 bytes are the hash (16), the client ID (4) and the port (2).
int UserMeta::size() { return Meta::size() + 22; }

bool UserMeta::toNetwork(zq_file* out) {
    try {
        if (out->write(userHash.data, 16) != 16 || out->write_32(clientId) != 4 || out->write_16(port) != 2)
            return false;
        return Meta::toNetwork(out);
    } catch (zq_err&) {
        return false;
    }
}

bool UserMeta::fromNetwork(zq_file* in) {
    try {
        int64_t start = in->tell();
        in->readAll(userHash.data, 16);
        clientId = in->read_32();
        port = in->read_16();
        // The tag count is looked at before any tag is made.
        int64_t atCount = in->tell();
        uint32_t count = in->read_32();
        // Goes back to the count, so that Meta::fromNetwork starts at the beginning of the tag
        // list.
        in->seek(atCount);
        if (count > MAX_WIRE_TAGS) {
            clear();
            return false;
        }
        if (!Meta::fromNetwork(in)) return false;
        // The count does not bound the length of a tag, so the bytes used since the hash are
        // measured as well. With 22 fixed bytes, 4,074 are left for the tag list.
        if (in->tell() - start > MAX_WIRE_BYTES) {
            clear();
            return false;
        }
        return true;
    } catch (zq_err&) {
        return false;
    }
}

bool UserMeta::toDisk(zq_file* out) {
    try {
        // A low ID is only good for the current server session.
        bool low = hasLowId();
        // The port goes with the ID: low ID 0x1234 with port 5000 is written as 0 and 0. Read
        // back, 0 still counts as a low ID.
        if (out->write_32(low ? 0 : clientId) != 4 || out->write_16(low ? 0 : port) != 2 ||
            out->write(userHash.data, 16) != 16)
            return false;
        return Meta::toDisk(out);
    } catch (zq_err&) {
        return false;
    }
}

bool UserMeta::fromDisk(zq_file* in) {
    try {
        clientId = in->read_32();
        port = in->read_16();
        in->readAll(userHash.data, 16);
        return Meta::fromDisk(in);
    } catch (zq_err&) {
        return false;
    }
}

void UserMeta::assign(UserMeta* other) {
    if (!other || other == this) return;
    Meta::copyFrom(other);
    copyFields(other);
}

void UserMeta::copyFields(UserMeta* other) {
    clientId = other->clientId;
    serverIp = other->serverIp;
    port = other->port;
    serverPort = other->serverPort;
    userHash.copy(other->userHash);
    verified = other->verified;
    friendState = other->friendState;
}

void UserMeta::assignKept(UserMeta* other) {
    // Without the self check, clear() would run on the source before its name is looked up.
    if (!other || other == this) return;
    clear();
    // The clone gives this record a tag of its own; a source without a name adds none.
    if (MetaTag* name = other->findTag(g_specialTags[ST_NAME].name)) addTag(name->clone());
    copyFields(other);
}

bool UserMeta::isSameUser(UserMeta* other) {
    if (!other) return false;
    // A high ID is an address, so ID and port are enough. Two servers can give out the same low
    // ID, so there the server's address and port must match too.
    if (!hasLowId()) {
        if (clientId == other->clientId && port == other->port) return true;
    } else if (clientId == other->clientId && serverIp == other->serverIp && port == other->port &&
               serverPort == other->serverPort) {
        return true;
    }
    // Differing addresses still leave the hash to decide. Unset hashes are excluded, or two users
    // without a known hash would count as the same.
    return !userHash.isZero() && userHash == other->userHash;
}

void UserMeta::dump() {
    metaPrintLine("IP: %s : %d", dotted(clientId).c_str(), port);
    metaPrintLine("BIP: %s : %d", dotted(serverIp).c_str(), serverPort);
    metaPrintLine("ID: %s", userHash.toHex().c_str());
    print();
}
