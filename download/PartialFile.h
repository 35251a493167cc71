#pragma once

class Download;

// The on-disk store of one download in progress.
//
// Declaration only: the operations the download pool calls. The partial file
// (gaps, parts, verification, the ".part.met" record) is not built yet.
class PartialFile {
public:
    // Writes the ".part.met" record (through a safe write) while downloading.
    virtual void saveMet(Download* download) = 0;
    // Registers the shared entry again after the shared list was rebuilt.
    virtual void updateSharedEntry() = 0;

protected:
    ~PartialFile() {}
};
