#pragma once

// The view of a download that its sources use. Only the operations the download
// pool reaches are declared here; the download object adds the rest (crumb
// weights, range picking, data writing) when it is built.
class DownloadInterface {
public:
    // A source given as text (a "bcp:" address or an URL of another protocol).
    virtual void addSourceUrl(const char* text) = 0;
    // The file name, or null while there is no partial file.
    virtual const char* getName() = 0;

protected:
    ~DownloadInterface() {}
};
