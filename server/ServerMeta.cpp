/*
 * Reads, writes and ranks one index server's record. Both read paths take the address first and
 * the tag list after it, then end in afterRead, which derives the plain fields from the tags and
 * ranks the record. setPing and setPref work the other way round: they change a field together
 * with its tag, so that the tag list carries the value too. The rank follows from ping and
 * preference alone, so code that writes either field directly has to call rank() itself.
 */
#include "server/ServerMeta.h"

#include <algorithm>
#include "common/meta/MetaTag.h"
#include "common/meta/OneByteTags.h"
#include "common/text/TextUtil.h"
#include "net/IPUtil.h"
#include "zqmin/error/zq_error.h"
#include "zqmin/file/zq_file.h"

namespace {

constexpr int k_wireHeaderBytes = 16;
// The bytes of the fixed fields of the wire form: header, IPv4 and port.
constexpr int k_wireFieldBytes = k_wireHeaderBytes + 4 + 2;

const char* const k_usersTag = "users";
const char* const k_filesTag = "files";

void setIntTag(Meta& record, const char* name, uint32_t value) { record.setTag(name, &value, MetaTag::TYPE_INT); }

void setSpecialInt(Meta& record, int id, uint32_t value) { record.setSpecialTag(id, &value); }

}  // namespace

ServerMeta::ServerMeta()
    : ping(1), failedPings(0), preference(0), connectRank(0), ip(0), port(0), pingTimer(0) {}

ServerMeta::~ServerMeta() {}

int ServerMeta::size() { return Meta::size() + k_wireFieldBytes; }

bool ServerMeta::toDisk(zq_file* out) {
    // The field may have moved on since its tag was last set, and the history is stored only as a
    // tag.
    setSpecialInt(*this, ST_HISTORY, failedPings);
    try {
        if (out->write(&ip, 4) != 4 || out->write_16(static_cast<uint16_t>(port)) != 2) return false;
    } catch (zq_err&) {
        return false;
    }
    return Meta::toDisk(out);
}

bool ServerMeta::fromDisk(zq_file* in) {
    try {
        in->readAll(&ip, 4);
        port = in->read_16();
    } catch (zq_err&) {
        return false;
    }
    // By now ip and port are overwritten, so after a false return the record holds a mix of old
    // and new.
    if (!Meta::fromDisk(in)) return false;
    afterRead();
    return true;
}

bool ServerMeta::toNetwork(zq_file* out) {
    static const unsigned char header[k_wireHeaderBytes] = {};
    try {
        if (out->write(header, k_wireHeaderBytes) != k_wireHeaderBytes || out->write(&ip, 4) != 4 ||
            out->write_16(static_cast<uint16_t>(port)) != 2)
            return false;
    } catch (zq_err&) {
        return false;
    }
    return Meta::toNetwork(out);
}

bool ServerMeta::fromNetwork(zq_file* in) {
    try {
        unsigned char header[k_wireHeaderBytes];
        in->readAll(header, k_wireHeaderBytes);
        in->readAll(&ip, 4);
        port = in->read_16();
    } catch (zq_err&) {
        return false;
    }
    if (!Meta::fromNetwork(in)) return false;
    afterRead();
    return true;
}

void ServerMeta::afterRead() {
    // The tag holds unsigned bits and the cast restores the sign: a preference of -2 is stored as
    // 4294967294 and read back as -2.
    preference = static_cast<int32_t>(getSpecialInt(ST_PREF));
    failedPings = getSpecialInt(ST_HISTORY);
    // Only the tag is cleared. The ping field of a new record stays at 1, which ranks 0 until a
    // ping is measured.
    setSpecialInt(*this, ST_PING, 0);
    // The counts of a status answer are only good until the next one.
    setIntTag(*this, k_usersTag, 0);
    setIntTag(*this, k_filesTag, 0);
    rank();
}

void ServerMeta::assign(ServerMeta* other) {
    if (!other || other == this) return;
    Meta::copyFrom(other);
    ping = other->ping;
    failedPings = other->failedPings;
    preference = other->preference;
    connectRank = other->connectRank;
    ip = other->ip;
    port = other->port;
    pingTimer = other->pingTimer;
}

void ServerMeta::setPing(int32_t ms) {
    // Zero marks a request still unanswered, so only a real time ends the run of failed pings.
    if (ms != 0) {
        failedPings = 0;
        setSpecialInt(*this, ST_HISTORY, 0);
    }
    ping = ms;
    rank();
    setSpecialInt(*this, ST_PING, static_cast<uint32_t>(ping));
}

void ServerMeta::setCounts(uint32_t users, uint32_t files) {
    setIntTag(*this, k_usersTag, users);
    setIntTag(*this, k_filesTag, files);
}

void ServerMeta::setPref(int32_t value) {
    preference = value;
    setSpecialInt(*this, ST_PREF, static_cast<uint32_t>(value));
    rank();
}

bool ServerMeta::setAddress(const char* dottedText, uint16_t newPort) {
    port = newPort;
    // Both fields change even when the text gives no address; ip is then 0, which sameAddress
    // never matches.
    ip = parseIP(dottedText);
    return ip != 0;
}

bool ServerMeta::sameAddress(ServerMeta* other) const {
    return other && ip != 0 && ip == other->ip && port == other->port;
}

void ServerMeta::displayName(zq_str& out) {
    MetaTag* name = findTag(g_specialTags[ST_NAME].name);
    const char* text = name && name->getType() == MetaTag::TYPE_STRING ? static_cast<const char*>(name->value()) : nullptr;
    if (text && *text) out = text;
    else ipToString(ip, out);
    // The name is the server's own text and ends up on the console.
    makeConsoleText(out);
}

uint32_t ServerMeta::rank() {
    // Widened and held within 0 .. 2^32 - 1: a preference far from 0 or a huge
    // ping must not wrap round into a rank above every honest server's.
    int64_t base;
    if (preference == PREF_NORMAL) base = 2000000;
    else if (preference == PREF_LOW) base = 1000000;
    else base = static_cast<int64_t>(preference) * 3000000;
    // A ping of 50 gives 2099950 at normal preference, 1099950 at PREF_LOW and 6099950 at
    // PREF_KEEP. Preference -1 makes the value negative, which is held at 0. A ping of 0 or 1
    // ranks 0 whatever the preference.
    int64_t value = ping > 1 ? base - ping + 100000 : 0;
    connectRank = static_cast<uint32_t>(std::clamp<int64_t>(value, 0, UINT32_MAX));
    return connectRank;
}

bool ServerMeta::ranksAbove(const ServerMeta* a, const ServerMeta* b) {
    if (!a) return false;
    if (!b) return true;
    return a->connectRank > b->connectRank;
}
