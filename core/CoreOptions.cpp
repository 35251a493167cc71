/*
 * Loads the user's settings and own identity at start, keeps them while the program runs and
 * writes them back. Loading fills two records from one file and then copies the core's keys out of
 * the options record into plain fields; saving copies the fields back into the record first. In
 * between the fields are what counts: a core key changed only in the record is overwritten by the
 * next save. When nothing usable can be read, a random identity is made and the fields keep their
 * initial values.
 */
#include "core/CoreOptions.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "common/meta/DamagedFile.h"
#include "common/meta/MetaOutput.h"
#include "common/meta/MetaTag.h"
#include "common/meta/OneByteTags.h"
#include "common/strings/StringTable.h"
#include "common/text/TextUtil.h"
#include "core/Servant.h"
#include "zqmin/error/zq_error.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"
#include "zqmin/proxy/zq_proxy_settings.h"

namespace {

const char* const PREFS_NAME = "pref.met";
const char* const PR_TAG = "pr";

// A limit or rate read from the file or typed by the user: anything that is not a
// finite, non-negative number (a damaged file can hold NaN) counts as absent.
bool usableRate(double value) { return std::isfinite(value) && value >= 0; }

}  // namespace

CoreOptions::CoreOptions() : prefsPath(""), languageFile("default.str"), baseDir(""), filtersPath("") {}

// The proxy settings object is owned here, so a pointer got from getProxy must not be used after
// this.
CoreOptions::~CoreOptions() {
    delete proxy;
    freePriorityNames();
}

// ---- pref.met -----------------------------------------------------------------

void CoreOptions::load() {
    // Comes before any call of newIdentity, which draws the user hash and name from random
    // numbers.
    zq_seed_random();
    zq_get_base_dir(baseDir);
    filtersPath.format("%s%cfilters.txt", baseDir.c_str(), '/');
    prefsPath.format("%s%c%s", baseDir.c_str(), '/', PREFS_NAME);

    // Asked before reading, so that a missing file, as on a first start, goes straight to a new
    // identity instead of being treated as damaged.
    bool present = DamagedFile::exists(prefsPath.c_str());
    bool read;
    {
        // The reader's own lines name no file: the kept-aside line does.
        MetaOutputCapture capture;
        read = readPrefs(prefsPath.c_str());
    }
    if (!read && present) {
        // A file that can't be read whole is kept aside before the save at exit;
        // what it still holds whole is used.
        zq_str kept = DamagedFile::keepAside(prefsPath.c_str());
        // An empty name means the file could not be moved. It is then salvaged where it lies, and
        // the flag makes save refuse to write over it.
        prefsKeptInPlace = kept.is_empty();
        read = salvagePrefs(kept.is_empty() ? prefsPath.c_str() : kept.c_str());
    }
    if (read) {
        applyKeys();
    } else {
        newIdentity();
        emptyProxy();
    }
    loadLanguage();
}

bool CoreOptions::readPrefs(const char* path) {
    zq_safe_file file(path, ZQ_READ);
    return readPrefsFrom(file.getFile());
}

bool CoreOptions::readPrefsFrom(zq_file* in) { return readRecords(in, false); }

bool CoreOptions::salvagePrefs(const char* path) {
    MetaOutputCapture capture;
    // The pointer may be null when the file does not open; readRecords takes that as an unreadable
    // own record.
    std::unique_ptr<zq_unix_file_class> in(zq_open_file(path, ZQ_READ));
    return readRecords(in.get(), true);
}

// Both the strict and the salvaging read come through here; they differ only in which of the two
// results decides success. The order of the reads is the order in which save writes the records.
bool CoreOptions::readRecords(zq_file* in, bool salvage) {
    bool identity = false;
    bool whole = false;
    forgetPrefs();
    try {
        // An all-zero user hash counts as a failed read, which is why newIdentity never leaves
        // one.
        identity = in && ownUser.fromDisk(in) && !ownUser.userHash.isZero();
        // Salvaging, the options read whole before a damage stay; the one it hit does not.
        whole = identity && options.fromDisk(in);
    } catch (const zq_err&) {
    } catch (const std::exception&) {
    }
    bool ok = salvage ? identity : whole;
    if (ok) {
        if (!ownUser.findTag(g_specialTags[ST_NAME].name)) ownUser.setName("????");
        ownUser.removeSpecialTag(ST_PORT);
    } else {
        // No subsystem may read keys from a half-read record: both start again.
        forgetPrefs();
    }
    // Needed on failure too: forgetPrefs has just cleared the own record, and its version and "pr"
    // tags must be there in either case.
    stampOwnRecord();
    return ok;
}

void CoreOptions::forgetPrefs() {
    options.clear();
    ownUser.clear();
    ownUser.clientId = 0;
    ownUser.port = 0;
    ownUser.userHash = UniqueID();
}

void CoreOptions::stampOwnRecord() {
    uint32_t version = VERSION;
    ownUser.setSpecialTag(ST_VERSION, &version);
    uint32_t one = 1;
    ownUser.setTag(PR_TAG, &one, MetaTag::TYPE_INT);
}

// A tag of another type under the same key counts as absent, and out is then left alone.
bool CoreOptions::hasFloat(const char* key, float& out) {
    MetaTag* tag = options.findTag(key);
    if (!tag || tag->getType() != MetaTag::TYPE_FLOAT) return false;
    out = *static_cast<float*>(tag->value());
    return true;
}

// Runs only after a successful read or salvage. Each key that is missing or unusable falls back to
// a default or to the field's present value, so a partly filled record is fine.
void CoreOptions::applyKeys() {
    float value = 0;
    double up = hasFloat("userMaxUpF", value) ? value : uploadLimit;
    double down = hasFloat("userMaxDownF", value) ? value : downloadLimit;
    lineSpeed = hasFloat("lineDown", value) && usableRate(value) ? value : 0;
    // The ratio rule applies to the values read.
    downloadLimit = down;
    // This caps the field just set above: with 3 up and 20 down read, the download limit becomes
    // 9.
    setUploadLimit(up);
    // A NaN download limit passes the comparisons of the first capping unchanged. This call turns
    // it into 0 and caps again, giving 9 for an upload limit of 3.
    setDownloadLimit(downloadLimit);

    // A stored average of 0 is treated like a missing one and replaced by the default rate.
    bool usable = hasFloat("maxUpSpeed", value) && usableRate(value) && value != 0;
    averageUpRate = usable ? value : DEFAULT_AVERAGE_RATE;
    usable = hasFloat("maxDownSpeed", value) && usableRate(value) && value != 0;
    averageDownRate = usable ? value : DEFAULT_AVERAGE_RATE;

    int number = 0;
    // A negative count (a damaged file) would forbid every connection.
    if (getIntOption("maxCon", number) && number > 0) maxConnections = number;
    int lines = DEFAULT_SCREEN_LINES;
    // The lookup may have overwritten the preset default with a zero or negative count, so the
    // default is set again.
    if (!getIntOption("screenLines", lines) || lines <= 0) lines = DEFAULT_SCREEN_LINES;
    if (g_servant) g_servant->getPager().setLinesPerPage(lines);
    if (getIntOption("partstyle", number)) partStyle = number != 0;

    delete proxy;
    // Always leaves an object, so a missing or out-of-range "pType" gives the settings of a fresh
    // zq_proxy_settings.
    proxy = new zq_proxy_settings();
    int type = 0;
    if (getIntOption("pType", type) && type > ZQ_PROXY_NONE && type <= ZQ_PROXY_HTTP) {
        // Stays 0 when the record holds no "pPort".
        int port = 0;
        getIntOption("pPort", port);
        proxy->set(type, getStringOption("pSName"), port, getStringOption("pUName"), getStringOption("pUPass"));
    }
}

void CoreOptions::saveNow() { save(prefsPath.c_str()); }

bool CoreOptions::save(const char* path) {
    // The record is brought up to date before the path is checked, so it holds the current values
    // even when nothing gets written.
    saveProxy();
    setFloatOption("userMaxUpF", static_cast<float>(uploadLimit));
    setFloatOption("userMaxDownF", static_cast<float>(downloadLimit));
    setFloatOption("lineDown", static_cast<float>(lineSpeed));
    setFloatOption("maxUpSpeed", static_cast<float>(averageUpRate));
    setFloatOption("maxDownSpeed", static_cast<float>(averageDownRate));
    setIntOption("maxCon", maxConnections);
    setIntOption("screenLines", g_servant ? g_servant->getPager().getLinesPerPage() : DEFAULT_SCREEN_LINES);
    setIntOption("partstyle", partStyle ? 1 : 0);

    if (!path || !*path) return false;
    // Only the kept-in-place file itself is refused; saving to another path still works.
    if (prefsKeptInPlace && prefsPath == path) {
        DamagedFile::reportKeptInPlace(path);
        return false;
    }
    // The file holds the controller's and the proxy's passwords: owner only.
    zq_safe_file file(path, ZQ_WRITE | ZQ_TRUNCATE | ZQ_PRIVATE);
    zq_file* out = file.getFile();
    bool ok = false;
    if (out) {
        // Held from removing "pr" until it is set again. writeOwnMeta takes the same lock, so no
        // packet can get the record without that tag.
        zq_mutex_guard guard(identityMutex);
        // Others learn "pr" from the hello; the file never holds it.
        ownUser.removeTag(PR_TAG);
        ok = ownUser.toDisk(out) && options.toDisk(out) && file.ok();
        uint32_t one = 1;
        ownUser.setTag(PR_TAG, &one, MetaTag::TYPE_INT);
        // A failed write leaves the previous file as it was.
        if (!ok) file.abandon();
        // commit stands first so that it runs even after a failed write; with the operands
        // swapped, a false ok would skip it.
        ok = file.commit() && ok;
    }
    // Also reached with ok still false when the file could not be opened.
    if (!ok) reportSaveFailure(path, file.reason());
    return ok;
}

// Replaces the user hash and the name but leaves the options record alone.
void CoreOptions::newIdentity() {
    {
        zq_mutex_guard guard(identityMutex);
        // Draws again in the rare case of sixteen-bit-like luck where every byte came out 0, since
        // readRecords would reject such a hash on the next start.
        do {
            for (unsigned char& b : ownUser.userHash.data) b = static_cast<unsigned char>(rand() & 0xFF);
        } while (ownUser.userHash.isZero());
    }
    randomName();
    stampOwnRecord();
}

void CoreOptions::randomName() {
    char name[6];
    for (int i = 0; i < 5; i++) name[i] = static_cast<char>('a' + zq_random(25));
    name[5] = 0;
    ownUser.setName(name);
}

// ---- proxy --------------------------------------------------------------------

void CoreOptions::emptyProxy() {
    delete proxy;
    proxy = new zq_proxy_settings();
}

// With no proxy only "pType" is written. Older host, user and password keys stay in the record,
// but applyKeys ignores them for that type.
void CoreOptions::saveProxy() {
    if (proxy && proxy->type != ZQ_PROXY_NONE) {
        setIntOption("pType", proxy->type);
        setStringOption("pSName", proxy->host);
        setIntOption("pPort", proxy->port);
        setStringOption("pUName", proxy->user);
        setStringOption("pUPass", proxy->password);
    } else {
        setIntOption("pType", ZQ_PROXY_NONE);
    }
}

// The caller keeps its own object, as a clone is stored. After a true result, pointers got earlier
// from getProxy are no longer valid.
bool CoreOptions::setProxy(const zq_proxy_settings* settings) {
    if (settings) {
        if (settings->equals(proxy)) return false;
        zq_proxy_settings* copy = settings->clone();
        delete proxy;
        proxy = copy;
        return true;
    }
    // A null pointer and an object of type ZQ_PROXY_NONE both mean no proxy, so switching off
    // twice reports no change.
    if (!proxy || proxy->type == ZQ_PROXY_NONE) return false;
    delete proxy;
    proxy = nullptr;
    return true;
}

// ---- limits -------------------------------------------------------------------

// An upload limit below 10 KB/s caps the download limit: below 5 at three times
// the upload limit, else at four times.
static double cappedDownload(double up, double down) {
    // Since 0 means unlimited, a download limit of 0 counts as above the cap. With 4 up, 0 down
    // becomes 12; with 8 up, 50 down becomes 32 and 20 stays 20; from 10 up nothing changes.
    if (up == 0) return down;
    if (up < 5) {
        if (down == 0 || down > 3 * up) return 3 * up;
    } else if (up < 10) {
        if (down == 0 || down > 4 * up) return 4 * up;
    }
    return down;
}

// The cap overwrites the download limit for good. With 50 down, setting 4 up lowers it to 12, and
// raising the upload limit to 20 later leaves it at 12.
void CoreOptions::setUploadLimit(double up) {
    if (!usableRate(up) || up > 999999) up = 0;
    downloadLimit = cappedDownload(up, downloadLimit);
    uploadLimit = up;
}

// Asking for unlimited gives the cap instead while the upload limit is between 0 and 10.
void CoreOptions::setDownloadLimit(double down) {
    if (!usableRate(down)) down = 0;
    downloadLimit = cappedDownload(uploadLimit, down);
}

// ---- identity -----------------------------------------------------------------

const char* CoreOptions::getUserName() { return ownUser.getName(); }

void CoreOptions::setUserName(const char* name) {
    // A null name is stored as an empty one.
    zq_str cut(name ? name : "");
    // Cut before a character that the limit would split.
    cut.truncate(static_cast<int>(wholeCharactersWithin(cut.c_str(), MAX_USER_NAME)));
    zq_mutex_guard guard(identityMutex);
    ownUser.setName(cut.c_str());
}

uint32_t CoreOptions::getOwnId() {
    zq_mutex_guard guard(identityMutex);
    return ownUser.clientId;
}

void CoreOptions::setOwnId(uint32_t id) {
    zq_mutex_guard guard(identityMutex);
    ownUser.clientId = id;
}

uint16_t CoreOptions::getOwnPort() {
    zq_mutex_guard guard(identityMutex);
    return ownUser.port;
}

void CoreOptions::setOwnPort(uint16_t port) {
    zq_mutex_guard guard(identityMutex);
    ownUser.port = port;
}

uint32_t CoreOptions::getServerIp() {
    zq_mutex_guard guard(identityMutex);
    return ownUser.serverIp;
}

void CoreOptions::setServerIp(uint32_t ip) {
    zq_mutex_guard guard(identityMutex);
    ownUser.serverIp = ip;
}

uint16_t CoreOptions::getServerPort() {
    zq_mutex_guard guard(identityMutex);
    return ownUser.serverPort;
}

void CoreOptions::setServerPort(uint16_t port) {
    zq_mutex_guard guard(identityMutex);
    ownUser.serverPort = port;
}

int CoreOptions::getOwnMetaSize() {
    zq_mutex_guard guard(identityMutex);
    return ownUser.size();
}

bool CoreOptions::writeOwnMeta(zq_file* packet) {
    zq_mutex_guard guard(identityMutex);
    return ownUser.toNetwork(packet);
}

// ---- options record -----------------------------------------------------------

bool CoreOptions::getIntOption(const char* key, int& out) {
    uint32_t value = 0;
    if (!options.lookupInt(key, &value)) return false;
    out = static_cast<int>(value);
    return true;
}

// Null when the key is missing or its tag is no string. The result points at the tag's own value,
// not at a copy made here.
const char* CoreOptions::getStringOption(const char* key) {
    MetaTag* tag = options.findTag(key);
    if (!tag || tag->getType() != MetaTag::TYPE_STRING) return nullptr;
    return static_cast<const char*>(tag->value());
}

void CoreOptions::setIntOption(const char* key, int value) {
    uint32_t stored = static_cast<uint32_t>(value);
    options.setTag(key, &stored, MetaTag::TYPE_INT);
}

void CoreOptions::setStringOption(const char* key, const char* value) {
    options.setTag(key, value, MetaTag::TYPE_STRING);
}

void CoreOptions::setFloatOption(const char* key, float value) { options.setTag(key, &value, MetaTag::TYPE_FLOAT); }

// ---- language -----------------------------------------------------------------

void CoreOptions::loadLanguage() {
    zq_str path;
    path.format("%s%c%s", baseDir.c_str(), '/', languageFile.c_str());
    loadStrings(path.c_str());
}

void CoreOptions::setLanguage(const char* name) {
    // The name may come from a remote controller: only its last path component
    // names a file, and only in the base directory.
    const char* last = name ? name : "";
    // Both kinds of slash count as separators: "a/b\de" leaves "de", which becomes "de.str".
    for (const char* p = last; *p; p++)
        if (*p == '/' || *p == '\\') last = p + 1;
    char safe[256];
    // Cuts a longer name to 255 characters and always terminates it.
    snprintf(safe, sizeof safe, "%s", last);
    zq_sanitize_name(safe);
    languageFile.format("%s.str", safe);
    loadLanguage();
    relabelSpecialTags();
}
