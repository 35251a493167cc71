/*
 * Tags a FLAC file from one of two sources. The extension alone decides whether the file is
 * claimed; after that the import returns true even when the content cannot be read, and a
 * "Warning:" tag records the failure. A valid ID3v1 block in the last 128 bytes wins, and the
 * Vorbis data is then not looked at. The content is read through a stream opened here on the
 * record's path, not through the file handed in.
 */
#include "transfer/import/FlacImporter.h"

#include <cstring>
#include <fstream>

#include "common/meta/OneByteTags.h"
#include "common/records/FileMeta.h"
#include "transfer/import/ImportTags.h"

using namespace import_tags;

namespace {
const char* const k_misformatted = "fLaC file misformatted";
}

bool FlacImporter::tagName(const std::string& commentName, std::string& name) {
    // The name is cut at its first zero byte, so the special-name check below sees the same text
    // that a C string reader of the tag would.
    name = commentName.substr(0, std::strlen(commentName.c_str()));
    // A one-byte name from 1 to 24 is how records name their special tags (the
    // file's name, its part paths, ...): a comment must never pose as one of them.
    if (name.size() == 1 && isSpecialTagId(static_cast<unsigned char>(name[0]))) return false;
    // Starts at 1 to keep the first character as it is: "ARTIST" becomes "Artist", the name the
    // ID3v1 branch uses too.
    for (size_t i = 1; i < name.size(); ++i)
        if (name[i] >= 'A' && name[i] <= 'Z') name[i] = char(name[i] - 'A' + 'a');
    return true;
}

bool FlacImporter::import(FileMeta* meta, zq_file* file, const char* extension) {
    (void)file;
    if (!extensionIn(extension, {"flac"})) return false;
    addTypeAndFormat(meta, "Audio", "flac");
    // The importer object serves one file after another, so the result of the previous file must
    // not carry over.
    hadId3v1Tag = false;

    std::ifstream in(meta->getPath(), std::ios::binary);
    bool failed = !in.is_open();
    if (!failed) {
        in.seekg(0, std::ios::end);
        std::streamoff size = in.tellg();
        // A file shorter than one block cannot hold the tag, and the seek below would land before
        // its start.
        if (size >= Id3v1Tag::BLOCK_SIZE) {
            unsigned char block[Id3v1Tag::BLOCK_SIZE];
            in.seekg(size - Id3v1Tag::BLOCK_SIZE);
            in.read(reinterpret_cast<char*>(block), sizeof block);
            hadId3v1Tag = in.gcount() == std::streamsize(sizeof block) && id3.parse(block);
        }
        if (hadId3v1Tag) {
            if (!id3.artist.empty()) addText(meta, "Artist", id3.artist.c_str());
            if (!id3.album.empty()) addText(meta, "Album", id3.album.c_str());
            if (!id3.title.empty()) addText(meta, "Title", id3.title.c_str());
        } else if (in) {
            char mark[4];
            in.seekg(0);
            in.read(mark, sizeof mark);
            if (in.gcount() == 4 && std::memcmp(mark, "fLaC", 4) == 0) {
                if (vorbis.read(in)) addFlacTags(meta);
                else addText(meta, "Warning:", k_misformatted);
            }
        }
        // A short read of the tag block or of the mark leaves the stream failed; an empty file,
        // for one, cannot give the 4 mark bytes and gets the warning here.
        failed = in.fail();
    }
    if (failed) addText(meta, "Warning:", k_misformatted);
    return true;
}

void FlacImporter::addFlacTags(FileMeta* meta) {
    std::string vendor;
    if (vorbis.getVendor(vendor)) addText(meta, "Vendor", vendor.c_str());
    for (int i = 0; i < vorbis.getCommentCount(); ++i) {
        std::string name, value, tag;
        if (vorbis.getComment(i, name, value) && tagName(name, tag)) addText(meta, tag.c_str(), value.c_str());
    }
    // A zero here and below counts as unknown, and no tag is added for it.
    if (vorbis.getChannels() != 0) addNumber(meta, "Num Channels", vorbis.getChannels());
    if (vorbis.getSampleRate() != 0) addNumber(meta, "Sample Rate", vorbis.getSampleRate());
    if (vorbis.getBitsPerSample() != 0) addNumber(meta, "Bits per Sample", vorbis.getBitsPerSample());
    // The number tag takes 32 bits, so the low half of the count is kept: 4294967301 samples are
    // stored as 5.
    if (vorbis.getTotalSamples() != 0)
        addNumber(meta, "Total Samples", uint32_t(vorbis.getTotalSamples() & 0xFFFFFFFFu));
    std::string length;
    if (vorbis.lengthText(length) && !length.empty()) addText(meta, "Length", length.c_str());
    if (!vorbis.getMD5().isZero()) addText(meta, "Raw Audio MD5", vorbis.getMD5().toHex().c_str());
}
