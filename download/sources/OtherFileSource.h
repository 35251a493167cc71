#pragma once

#include "download/sources/FileSourceInterface.h"

class DownloadInterface;
class LL;
class OtherSourceInterface;

// A source that is not another client (a web server, say) as its download
// sees it: every event it understands goes to the inner source, which it owns;
// the rest keep the answers of a source that does not handle them.
class OtherFileSource : public FileSourceInterface {
public:
    // Takes the inner source.
    explicit OtherFileSource(OtherSourceInterface* inner);
    ~OtherFileSource() override;
    OtherFileSource(const OtherFileSource&) = delete;
    OtherFileSource& operator=(const OtherFileSource&) = delete;

    // The first protocol of the list (ProtocolInterface pointers) that makes a
    // source of the text; null when none does.
    static OtherFileSource* create(LL* protocols, DownloadInterface* download, const char* text);

    double speed() override;
    int getStatus() override;
    const char* getUserName() override;
    const char* getRemoteFileName() override;
    BoolArray* getPartMap() override { return nullptr; }
    void pause() override;
    void cancel() override;
    void downloadDone() override;
    void diskFull() override;
    void shutdown() override;
    bool tryConnect() override;
    void getRequests(uint32_t starts[3], uint32_t ends[3]) override;
    bool tick(int elapsed) override;

    OtherSourceInterface* getInner() { return inner; }

private:
    OtherSourceInterface* inner;
};
