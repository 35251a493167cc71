/*
 * Handles audio files by extension, with a different depth of reading for each kind. Only "mp3"
 * can still be declined after its extension matched, because its content must hold a valid frame
 * header. The readers open the record's path themselves, so the file handed in stays unused.
 */
#include "transfer/import/MP3Importer.h"

#include <cstring>

#include "common/digest/MD5.h"
#include "common/records/FileMeta.h"
#include "transfer/import/ImportTags.h"
#include "transfer/import/MpegAudioInfo.h"

using namespace import_tags;

bool MP3Importer::import(FileMeta* meta, zq_file* file, const char* extension) {
    (void)file;
    if (extensionIn(extension, {"mp3"})) return importMp3(meta);
    if (extensionIn(extension, {"ogg", "mod"})) {
        addTypeAndFormat(meta, "Audio", extension);
        return true;
    }
    if (extensionIn(extension, {"shn"})) {
        addTypeAndFormat(meta, "Audio", "shn");
        char digest[33] = "";       // stays empty when the file cannot be read
        md5File(meta->getPath(), digest);
        addText(meta, "MD5 Hash", digest);
        return true;
    }
    return false;
}

bool MP3Importer::importMp3(FileMeta* meta) {
    MpegAudioInfo info;
    // Checked before any tag is added, so a declined file leaves the record untouched for the
    // importers that follow.
    if (info.read(meta->getPath()) != MpegAudioInfo::READ_OK) return false;
    addTypeAndFormat(meta, "Audio", "mp3");
    if (info.hasId3v1Tag()) {
        if (!info.artist().empty()) addText(meta, "Artist", info.artist().c_str());
        if (!info.album().empty()) addText(meta, "Album", info.album().c_str());
        if (!info.title().empty()) addText(meta, "Title", info.title().c_str());
    }
    // The play time comes from the audio size and the bitrate: 4,000,000 bytes at 128 kbit/s make
    // 250 seconds, shown as "04:10".
    addText(meta, "length", info.lengthText().c_str());
    addNumber(meta, "bitrate", info.bitrate());
    return true;
}
