/*
 * Moves three integer options between the core options and plain fields, and derives the path of
 * "server.met" from the base directory. That path is built by load alone and never saved, so load
 * has to run before it is used.
 */
#include "server/ServerSettings.h"

#include "core/CoreOptions.h"

namespace {

// The fallback applies only when the lookup fails; a stored 0 is kept, so "auto" set to 0 stays
// off.
int readOption(CoreOptions& options, const char* key, int fallback) {
    int value = 0;
    return options.getIntOption(key, value) ? value : fallback;
}

}  // namespace

ServerSettings::ServerSettings()
    : autoConnect(DEFAULT_AUTO), recon(DEFAULT_RECON), servRemove(DEFAULT_SERV_REMOVE) {}

ServerSettings::~ServerSettings() {}

void ServerSettings::load(CoreOptions& options) {
    serverMetPath.format("%s%c%s", options.getBaseDir(), '/', "server.met");
    autoConnect = readOption(options, "auto", DEFAULT_AUTO);
    recon = readOption(options, "recon", DEFAULT_RECON);
    servRemove = readOption(options, "servRemove", DEFAULT_SERV_REMOVE);
}

void ServerSettings::load() { load(g_coreOptions); }

void ServerSettings::save(CoreOptions& options) {
    options.setIntOption("auto", autoConnect);
    options.setIntOption("recon", recon);
    options.setIntOption("servRemove", servRemove);
}

void ServerSettings::save() { save(g_coreOptions); }
