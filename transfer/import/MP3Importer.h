#pragma once
#include "transfer/import/Importer.h"

// Audio files: MP3 files are read for their bitrate, play time and ID3v1 tag;
// Ogg and module files are known by their extension; Shorten files get the MD5
// of their whole content.
class MP3Importer : public Importer {
public:
    bool import(FileMeta* meta, zq_file* file, const char* extension) override;

private:
    bool importMp3(FileMeta* meta);
};
