/*
 * Adapts a source of another protocol to the calls a download makes, passing them to the inner
 * source it owns and deletes. Several events share one inner call: a finished download cancels,
 * while a full disk or a shutdown pauses.
 */
#include "download/sources/OtherFileSource.h"

#include "common/list/LL.h"
#include "download/sources/OtherSourceInterface.h"
#include "download/sources/ProtocolInterface.h"

OtherFileSource::OtherFileSource(OtherSourceInterface* source) : inner(source) {}

OtherFileSource::~OtherFileSource() { delete inner; }

OtherFileSource* OtherFileSource::create(LL* protocols, DownloadInterface* download, const char* text) {
    if (!protocols || !text) return nullptr;
    // Protocols are tried in list order and the first non-null source wins, so when two would
    // accept the text the earlier one gets it.
    for (LLNode* cursor = nullptr; void* element = LL::nextElement(protocols, cursor);) {
        if (OtherSourceInterface* source = static_cast<ProtocolInterface*>(element)->createSource(download, text))
            return new OtherFileSource(source);
    }
    return nullptr;
}

double OtherFileSource::speed() { return inner->getSpeed(); }

int OtherFileSource::getStatus() { return inner->getStatus(); }

const char* OtherFileSource::getUserName() { return inner->getUserName(); }

const char* OtherFileSource::getRemoteFileName() { return inner->getFileName(); }

void OtherFileSource::pause() { inner->pause(); }

void OtherFileSource::cancel() { inner->cancel(); }

void OtherFileSource::downloadDone() { inner->cancel(); }

void OtherFileSource::diskFull() { inner->pause(); }

void OtherFileSource::shutdown() { inner->pause(); }

bool OtherFileSource::tryConnect() { return inner->tryConnect(); }

void OtherFileSource::getRequests(uint32_t starts[3], uint32_t ends[3]) { inner->getRequests(starts, ends); }

// False makes the download delete this object, and the inner source goes with it.
bool OtherFileSource::tick(int elapsed) { return inner->tick(elapsed); }
