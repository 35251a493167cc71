#pragma once
#include <cstdint>
#include "common/meta/Meta.h"
#include "common/records/UserMeta.h"
#include "zqmin/string/zq_str.h"
#include "zqmin/threads/linux/zq_threads.h"

class zq_file;
struct zq_proxy_settings;

// The one global options object: the own identity (the user record sent in every
// hello and login), the options record in which every subsystem keeps its
// settings as named tags, the bandwidth limits and measured rates, the paths of
// the core's files and the proxy settings. Backed by "pref.met" in the base
// directory: the own user record in its disk form (without "pr"), then the options
// record. Read once at core start, written once at shut-down.
//
// Only the own client ID, port and server address (and the writers of the own
// record's network form) take the identity lock. Console commands reach the
// options on the core thread only, so the record and the limits need none.
class CoreOptions {
public:
    static constexpr int VERSION = 10501;
    static constexpr int MAX_USER_NAME = 64;
    static constexpr int DEFAULT_MAX_CONNECTIONS = 45;
    static constexpr int DEFAULT_SCREEN_LINES = 24;
    static constexpr double DEFAULT_AVERAGE_RATE = 5.0;

    CoreOptions();
    CoreOptions(const CoreOptions&) = delete;
    CoreOptions& operator=(const CoreOptions&) = delete;
    virtual ~CoreOptions();

    // Computes the paths, reads "pref.met" and applies its keys (a new identity
    // and the defaults when it cannot be read), then loads the language table.
    void load();
    // Reads both records; on any failure (a null file included) both start again
    // from empty records, so nothing half-read is left for the subsystems.
    bool readPrefs(const char* path);
    bool readPrefsFrom(zq_file* in);
    void saveNow();
    // Puts the core's keys into the record and writes the file whole.
    bool save(const char* path);
    void newIdentity();
    void randomName();
    void emptyProxy();
    void saveProxy();
    // True when the settings changed; the caller then installs a network protocol
    // with the new settings.
    bool setProxy(const zq_proxy_settings* settings);
    zq_proxy_settings* getProxy() const { return proxy; }

    // Limits in KB/s, 0 = unlimited. An upload limit below 10 KB/s caps the
    // download limit: below 5 at three times it, else at four times. A negative
    // or non-finite limit, and an upload limit above 999999, count as unlimited.
    double getUploadLimit() const { return uploadLimit; }
    double getDownloadLimit() const { return downloadLimit; }
    void setUploadLimit(double kbPerSecond);
    void setDownloadLimit(double kbPerSecond);

    const char* getUserName();
    void setUserName(const char* name);

    uint32_t getOwnId();
    void setOwnId(uint32_t id);
    uint16_t getOwnPort();
    void setOwnPort(uint16_t port);
    uint32_t getServerIp();
    void setServerIp(uint32_t ip);
    uint16_t getServerPort();
    void setServerPort(uint16_t port);
    int getOwnMetaSize();
    // Writes the own record's network form (hello, hello answer, login).
    bool writeOwnMeta(zq_file* packet);
    UserMeta* getOwnUser() { return &ownUser; }
    Meta* getOptions() { return &options; }

    bool getIntOption(const char* key, int& out);
    const char* getStringOption(const char* key);
    void setIntOption(const char* key, int value);
    void setStringOption(const char* key, const char* value);
    void setFloatOption(const char* key, float value);

    // The language file becomes "<name>.str"; the language table is reloaded.
    void setLanguage(const char* name);
    const char* getLanguageFile() const { return languageFile.c_str(); }

    int getMaxConnections() const { return maxConnections; }
    void setMaxConnections(int count) { maxConnections = count; }
    bool getPartStyle() const { return partStyle; }
    void setPartStyle(bool singleFile) { partStyle = singleFile; }
    const char* getBaseDir() const { return baseDir.c_str(); }
    const char* getFiltersPath() const { return filtersPath.c_str(); }
    const char* getPrefsPath() const { return prefsPath.c_str(); }

    // Rates in bytes per millisecond (KB/s), written by the socket pool on the
    // core thread; the two averages are stored ("maxUpSpeed", "maxDownSpeed").
    double currentUpRate = 0;
    double currentDownRate = 0;
    double averageUpRate = DEFAULT_AVERAGE_RATE;
    double averageDownRate = DEFAULT_AVERAGE_RATE;
    // The download capacity the user declared ("lineDown").
    double lineSpeed = 0;

private:
    void applyKeys();
    bool hasFloat(const char* key, float& out);
    void stampOwnRecord();
    void loadLanguage();
    // What a damaged file still holds: the own record when it reads whole
    // (with a user hash), and the options read whole before the damage. False
    // (both records empty) when the own record can't be read.
    bool salvagePrefs(const char* path);
    // Both records from the stream: true when both read whole, or (salvaging)
    // when the own record did.
    bool readRecords(zq_file* in, bool salvage);
    // Both records empty, nothing half-read left.
    void forgetPrefs();

    zq_mutex identityMutex;
    Meta options;
    UserMeta ownUser;
    zq_str prefsPath;
    // A damaged pref.met that could not be kept aside stays as it is: never saved over.
    bool prefsKeptInPlace = false;
    zq_str languageFile;
    double downloadLimit = 0;
    double uploadLimit = 0;
    zq_str baseDir;
    zq_str filtersPath;
    int maxConnections = DEFAULT_MAX_CONNECTIONS;
    bool partStyle = false;
    zq_proxy_settings* proxy = nullptr;
};

extern CoreOptions g_coreOptions;
