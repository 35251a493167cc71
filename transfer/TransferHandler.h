#pragma once
#include "core/MessageQ.h"

class Download;

// Runs on the core thread the transfer side's messages: download start, end,
// pause, resume and cancel, shared-file changes, private-message sessions, disk
// checks, offered slots, the listening door, the temp directory, added sources
// and failed connections. It owns each message's data and frees it as the
// message's kind requires.
class TransferHandler : public MessageHandler {
public:
    void registerTypes(MessageQ* queue);
    void handle(Message* message) override;
    void discard(Message* message) override;
    // Moves the single-file partial downloads (a numbered data file and its
    // ".met" record) from the old temp directory into the new one.
    static void moveTempFiles(const char* oldDirectory, const char* newDirectory);
    // Pauses, resumes or cancels a download still in the pool, then gives back
    // the reference the message held.
    static void changeDownload(int type, Download* download);

    virtual ~TransferHandler() {}
};

extern TransferHandler g_transferHandler;
