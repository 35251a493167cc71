/*
 * Holds the controller login and port in memory and moves them to and from g_coreOptions by load
 * and save. The setters change memory alone, so a change reaches the options record only through a
 * later save, and another load before that replaces it.
 */
#include "ui/remote/AdminSettings.h"

#include <cstring>

#include "core/CoreOptions.h"

static const char* const NAME_KEY = "adminName";
static const char* const PASS_KEY = "adminPass";
static const char* const PORT_KEY = "adminDoorPort";

AdminSettings::AdminSettings() : adminName(""), adminPass(""), adminDoorPort(DEFAULT_DOOR_PORT) {}

AdminSettings::~AdminSettings() {}

void AdminSettings::load() {
    int port = DEFAULT_DOOR_PORT;
    // A stored 70000 fails validPort and gives the default, just as a missing key does.
    if (!g_coreOptions.getIntOption(PORT_KEY, port) || !validPort(port)) port = DEFAULT_DOOR_PORT;
    const char* name = g_coreOptions.getStringOption(NAME_KEY);
    const char* pass = g_coreOptions.getStringOption(PASS_KEY);
    // The options are read before the lock is taken; it covers the three assignments, so port,
    // name and password change together.
    zq_mutex_guard guard(mutex);
    adminDoorPort = port;
    adminName = name ? name : "";
    adminPass = pass ? pass : "";
}

void AdminSettings::save() {
    // Held over all three writes, so the record gets a name and password that belong together.
    zq_mutex_guard guard(mutex);
    g_coreOptions.setIntOption(PORT_KEY, adminDoorPort);
    g_coreOptions.setStringOption(NAME_KEY, adminName.c_str());
    g_coreOptions.setStringOption(PASS_KEY, adminPass.c_str());
}

zq_str AdminSettings::getName() {
    zq_mutex_guard guard(mutex);
    return adminName;
}

zq_str AdminSettings::getPassword() {
    zq_mutex_guard guard(mutex);
    return adminPass;
}

int AdminSettings::getDoorPort() {
    zq_mutex_guard guard(mutex);
    return adminDoorPort;
}

bool AdminSettings::setLogin(const char* name, const char* password) {
    // The length limit applies only when both texts are present: an overlong name without a
    // password clears the login and returns true. Exactly 128 characters still pass.
    bool both = name && *name && password && *password;
    if (both && (strlen(name) > MAX_TEXT || strlen(password) > MAX_TEXT)) return false;
    zq_mutex_guard guard(mutex);
    adminName = both ? name : "";
    adminPass = both ? password : "";
    return true;
}

bool AdminSettings::setDoorPort(int port) {
    if (!validPort(port)) return false;
    zq_mutex_guard guard(mutex);
    adminDoorPort = port;
    return true;
}

// Compares without stopping at the first difference, so that the time taken
// tells a caller nothing about how much of a guess was right.
static bool sameText(const char* a, const char* b) {
    size_t la = strlen(a), lb = strlen(b);
    unsigned char diff = la == lb ? 0 : 1;
    // The index into b wraps, so a longer a never reads past its end: with "abc" against "ab", the
    // third step compares 'c' with b[0]. An empty b uses 1 as divisor and reads its terminator.
    // Unequal lengths have already set diff.
    for (size_t i = 0; i < la; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i % (lb ? lb : 1)]);
    return diff == 0;
}

bool AdminSettings::acceptsLogin(const char* name, const char* password) {
    if (!name || !password) return false;
    zq_mutex_guard guard(mutex);
    // sameText finds two empty texts equal, so without this line a cleared login would accept an
    // empty name and password.
    if (adminName.is_empty() || adminPass.is_empty()) return false;
    // Both compared every time, for the same reason.
    bool nameOk = sameText(name, adminName.c_str());
    bool passOk = sameText(password, adminPass.c_str());
    return nameOk && passOk;
}

void ControllerGateway::load() { g_adminSettings.load(); }

void ControllerGateway::save() { g_adminSettings.save(); }
