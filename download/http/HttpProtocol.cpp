/*
 * Makes web-server sources from address texts; other schemes give null.
 */
#include "download/http/HttpProtocol.h"

#include <cstring>

#include "download/http/HttpSource.h"

OtherSourceInterface* HttpProtocol::createSource(DownloadInterface* download, const char* text) {
    if (!text || std::strncmp(text, "http://", 7) != 0) return nullptr;
    return new HttpSource(download, text);
}
