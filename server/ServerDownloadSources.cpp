#include "server/ServerDownloadSources.h"

#include "server/SourceAsker.h"

ServerDownloadSources::ServerDownloadSources(SourceAsker* asker) : asker(asker), elapsedMs(0) {}

ServerDownloadSources::~ServerDownloadSources() {}

void ServerDownloadSources::ask(const UniqueID& fileHash) {
    if (elapsedMs < ASK_INTERVAL_MS) return;
    elapsedMs = 0;
    if (asker) asker->askSources(fileHash);
}

void ServerDownloadSources::tick(int32_t ms) {
    // Time never runs backwards here, and once the gate is open more time
    // changes nothing: holding the count there keeps a download that goes
    // weeks without asking from wrapping round and locking itself out.
    if (ms <= 0) return;
    if (ms >= ASK_INTERVAL_MS - elapsedMs) elapsedMs = ASK_INTERVAL_MS;
    else elapsedMs += ms;
}
