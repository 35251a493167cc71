#pragma once
#include "download/partial/FilePart.h"

// A part kept in a file of its own: byte 0 of that file is the part's first byte.
// The file is opened (created when missing) on first use and closed by the
// destructor.
class CompFilePart : public FilePart {
public:
    CompFilePart(const char* path, uint32_t start, uint32_t end, uint32_t stamp);
    ~CompFilePart() override;

    void openFile() override;
    // Closes the file and deletes it from the disk.
    void removeFile() override;
    void saveStamp(Meta* record, int index) override;
    bool keepOnDisk() override;
    bool fileGone() override;
    // True when a file was open.
    bool closeFile() override;
};
