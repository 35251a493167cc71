#pragma once
#include <cstdint>
#include <string>

#include "transfer/import/Importer.h"

// AVI video: reads the RIFF header list for the video stream's codec and play time.
class AVIImporter : public Importer {
public:
    bool import(FileMeta* meta, zq_file* file, const char* extension) override;

    // The name of a WAVE format code.
    static std::string waveFormatText(int code);

private:
    struct VideoHeader {
        bool found = false;
        char handler[4] = {0, 0, 0, 0};
        uint32_t scale = 0;
        uint32_t rate = 0;
        uint32_t length = 0;
    };
    // Walks the chunks of the header list body; false on a bad main header.
    static bool walkHeaderList(const unsigned char* body, uint32_t size, VideoHeader& video);
    static void walkStreamList(const unsigned char* body, uint32_t size, VideoHeader& video);
};
