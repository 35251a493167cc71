#pragma once
#include <string>

#include "transfer/import/Id3v1Tag.h"
#include "transfer/import/Importer.h"
#include "transfer/import/VorbisTag.h"

// FLAC audio: tags from an ID3v1 tag at the end of the file when there is one,
// otherwise from the stream information and Vorbis comments at its start.
class FlacImporter : public Importer {
public:
    bool import(FileMeta* meta, zq_file* file, const char* extension) override;

    // A comment name as a tag name: every character after the first lower-cased
    // (ASCII); false when the name cannot be a tag name of its own.
    static bool tagName(const std::string& commentName, std::string& name);

private:
    void addFlacTags(FileMeta* meta);

    bool hadId3v1Tag = false;       // of the last file
    Id3v1Tag id3;
    VorbisTag vorbis;
};
