#pragma once
#include "zqmin/string/zq_str.h"
#include "zqmin/threads/linux/zq_threads.h"

// The remote controller's login name and password and the port on which the
// client listens for controllers. Kept in the options record of "pref.met" under
// "adminName", "adminPass" and "adminDoorPort"; the core writes the file itself.
//
// Loaded on the main thread at start-up and again on the core thread, changed by
// console commands on the core thread and read by the controller door and login,
// so every access takes the object's own lock.
class AdminSettings {
public:
    static constexpr int DEFAULT_DOOR_PORT = 4663;
    // A string option holds at most this many characters.
    static constexpr int MAX_TEXT = 128;

    AdminSettings();
    AdminSettings(const AdminSettings&) = delete;
    AdminSettings& operator=(const AdminSettings&) = delete;
    virtual ~AdminSettings();

    // Reads the three keys from the options record; a missing key, or a port
    // outside 1..65535, gives the default.
    void load();
    // Puts the three keys into the options record.
    void save();

    zq_str getName();
    zq_str getPassword();
    int getDoorPort();

    // Both texts present: they become the login. Either missing or empty: both
    // are cleared. False (nothing changed) when a text is longer than a string
    // option can hold, since it would come back cut short after a restart.
    bool setLogin(const char* name, const char* password);
    // False (nothing changed) for a port outside 1..65535.
    bool setDoorPort(int port);

    // Whether a controller presenting this name and password may log in. An
    // empty login means that no controller is allowed.
    bool acceptsLogin(const char* name, const char* password);

    static bool validPort(long port) { return port >= 1 && port <= 65535; }

private:
    zq_mutex mutex;
    zq_str adminName;
    zq_str adminPass;
    int adminDoorPort;
};

// Loads and saves the AdminSettings for the application main.
class ControllerGateway {
public:
    static void load();
    static void save();
};

extern AdminSettings g_adminSettings;
