#pragma once

class DownloadInterface;
class OtherSourceInterface;

// A kind of source given as text (an address of another protocol). The transfer
// gateway keeps the installed protocols in a list; the first that recognises a
// source text makes the source.
class ProtocolInterface {
public:
    virtual ~ProtocolInterface() {}
    // A new source for the download, or null when the text is not of this protocol.
    virtual OtherSourceInterface* createSource(DownloadInterface* download, const char* text) {
        (void)download;
        (void)text;
        return nullptr;
    }
};
