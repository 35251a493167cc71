#pragma once

#include "common/thread/PublishedPointer.h"

class Download;
class UserMeta;

// What the download side reports to whoever shows it: a download changed or
// left the list, and a browsed peer shares nothing. Reporters never wait for an
// answer; the arguments stay theirs. Every event is ignored unless an
// implementation overrides it.
class DownloadEvents {
public:
    virtual void downloadChanged(Download* download) { (void)download; }
    virtual void downloadRemoved(Download* download) { (void)download; }
    virtual void peerSharesNothing(UserMeta* user) { (void)user; }

protected:
    ~DownloadEvents() {}
};

// The active receiver of download events, installed with the transfer side's
// user interface; null when nobody listens.
extern PublishedPointer<DownloadEvents> g_downloadEvents;
