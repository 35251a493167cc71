/*
 * Feeds an upload from a file whose download may still be running. The constructor takes a hold on
 * the partial file through the slot's links, and each fillBuffer call reads from it until the
 * links report the download finished. From then on the shared entry's path is opened, completed is
 * set and the base class does the reading. The destructor gives the hold back and reports the
 * bytes sent.
 */
#include "transfer/PartUpload.h"

#include "common/records/FileMeta.h"
#include "common/output/UIGateway.h"
#include "download/peer/Peer.h"
#include "transfer/UploadPeerLinks.h"
#include "transfer/UploadSlot.h"
#include "zqmin/fs/zq_fs.h"

PartUpload::PartUpload(PartialFile* file, Peer* peer, UploadSlot* owner) : completed(0), partial(file) {
    slot = owner;
    linkTo = owner ? owner->getLinks() : nullptr;
    UploadPeerLinks* l = links();
    if (l && partial) {
        l->holdPartial(partial);
        // Name and size are copied now, so the closing log line and the size check in openFinished
        // need no further look at the partial file.
        fileName = l->partialName(partial);
        sizeLimit = l->partialSize(partial);
    }
    connection = peer;
    if (connection) connection->addRef("PartUpload");
    releaseLabel = "~Upload";
    // Counted like any upload when it ends, but not logged as started.
    logged = false;
}

PartUpload::~PartUpload() {
    if (UploadPeerLinks* l = links()) {
        if (partial) l->dropPartial(partial);
        if (g_uiGateway) g_uiGateway->logRepeatable("End Upload: %s", fileName.c_str());
        l->addSent(fileHash, bytesSent);
    }
}

bool PartUpload::canResume() {
    UploadPeerLinks* l = links();
    if (!l || !partial) return false;
    int state = l->partialState(partial);
    return state == 0 || state == 2;
}

zq_file* PartUpload::openFinished() {
    UploadPeerLinks* l = links();
    FileMeta* entry = l ? l->findShared(fileHash) : nullptr;
    const char* path = entry ? entry->getPath() : nullptr;
    if (!path || !*path) return nullptr;
    // A file shorter than sizeLimit is closed and refused, because reads up to that limit would
    // run past its end.
    zq_file* finished = zq_open_file(path, ZQ_READ);
    if (finished && static_cast<uint64_t>(finished->size()) < sizeLimit) {
        delete finished;
        return nullptr;
    }
    return finished;
}

bool PartUpload::fillBuffer(char* buffer, int length) {
    if (completed) return Upload::fillBuffer(buffer, length);
    UploadPeerLinks* l = links();
    // The range runs from position to position plus length: at position 1000 with length 500, 1000
    // and 1500 are passed. Missing links or a null partial count as result 3, the file error.
    int result = l && partial ? l->readPartial(partial, buffer, position, position + static_cast<uint32_t>(length)) : 3;
    switch (result) {
    case 0:
        return true;
    case 1:
        if (g_uiGateway) g_uiGateway->print("ERROR: fillBuffer while completing\n");
        return false;
    case 2: {
        // The completion may have stored the file under another name than the
        // download's (a clash gives "2_<name>"); the shared entry it updated
        // holds the path it really used. A file of another size is not this one.
        zq_file* finished = openFinished();
        if (!finished) {
            if (g_uiGateway) g_uiGateway->verbosePrint("Part done but not found\n");
            return false;
        }
        // The old dataFile is deleted only once its replacement is open, so a failed lookup leaves
        // this object unchanged and a later call can try again.
        delete dataFile;
        dataFile = finished;
        completed = 1;
        return Upload::fillBuffer(buffer, length);
    }
    case 3:
        if (g_uiGateway) g_uiGateway->verbosePrint("Part File error\n");
        return false;
    default:
        if (g_uiGateway) g_uiGateway->verbosePrint("Part not there\n");
        return false;
    }
}
