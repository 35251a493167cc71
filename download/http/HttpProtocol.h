#pragma once

#include "download/sources/ProtocolInterface.h"

// The source protocol of "http://" addresses.
class HttpProtocol : public ProtocolInterface {
public:
    ~HttpProtocol() override {}
    OtherSourceInterface* createSource(DownloadInterface* download, const char* text) override;
};
