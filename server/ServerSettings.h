#pragma once
#include "zqmin/string/zq_str.h"

class CoreOptions;

// The index-server side's options, kept in the options record of "pref.met",
// and the path of "server.met" in the configuration directory.
class ServerSettings {
public:
    static constexpr int DEFAULT_AUTO = 0;
    static constexpr int DEFAULT_RECON = 1;
    static constexpr int DEFAULT_SERV_REMOVE = 1;

    ServerSettings();
    ServerSettings(const ServerSettings&) = delete;
    ServerSettings& operator=(const ServerSettings&) = delete;
    virtual ~ServerSettings();

    // Builds the server.met path and reads the three options; a missing option
    // takes its default.
    void load(CoreOptions& options);
    void load();
    // Writes the three options into the options record.
    void save(CoreOptions& options);
    void save();

    const char* getServerMetPath() const { return serverMetPath.c_str(); }

    // Automatic connection to the best server while no session exists.
    int autoConnect;
    // Stored, saved, shown and set by the user; nothing else reads it yet.
    int recon;
    // Servers that stop answering status requests are dropped.
    int servRemove;

private:
    zq_str serverMetPath;
};

extern ServerSettings g_serverSettings;
