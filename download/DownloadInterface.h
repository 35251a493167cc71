#pragma once
#include <cstdint>

// The view of a download that its sources use: the file's name and size, the
// crumb table (availability counts, range picking, ranges given back) and the
// writing of data that a source fetched itself. The raw bit maps hold one bit per
// crumb (bit i in byte i / 8 under mask 1 << (i % 8)); a null map is ignored.
class DownloadInterface {
public:
    // A source given as text (a "bcp:" address or an URL of another protocol).
    virtual void addSourceUrl(const char* text) = 0;
    // The file name, or null while there is no partial file.
    virtual const char* getName() = 0;
    // The file size in bytes; 0 while there is no partial file.
    virtual uint32_t getSize() = 0;
    // ceil(size / 486,400).
    virtual uint32_t getCrumbCount() = 0;
    // A source's map joins (+delta) or leaves (-delta) the availability counts.
    virtual void changeWeight(const unsigned char* map, int delta) = 0;
    // A source's map changed from oldMap to newMap.
    virtual void changeCrumbs(const unsigned char* oldMap, const unsigned char* newMap, int delta) = 0;
    // The still missing bytes of the crumb may be asked for again.
    virtual void refreshCrumb(uint32_t crumb) = 0;
    // A range among the crumbs of the map, with no length limit; false (and an
    // empty range) when nothing is left to ask for.
    virtual bool pickRange(const unsigned char* map, uint32_t& start, uint32_t& end) = 0;
    // A run of whole gaps inside one part, for a source that has every byte.
    virtual bool pickChunkRange(uint32_t& start, uint32_t& end) = 0;
    // Writes end - start bytes of the buffer at start; called with the download's
    // lock held (from within the download's tick).
    virtual void writeData(const void* buffer, uint32_t start, uint32_t end) = 0;

protected:
    ~DownloadInterface() {}
};
