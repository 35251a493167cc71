/*
 * Picks the importer that describes a file. The list must be filled by init or add before a file
 * is imported; each file is then offered to the importers in list order until one returns true.
 * The choice rests on the lower-cased extension, worked out once here, and on whatever an importer
 * reads from the file itself.
 */
#include "transfer/import/ImportMaster.h"

#include <cstring>
#include <memory>

#include "common/records/FileMeta.h"
#include "common/output/UIGateway.h"
#include "transfer/import/AVIImporter.h"
#include "transfer/import/AppImporter.h"
#include "transfer/import/DefaultImporter.h"
#include "transfer/import/DocImporter.h"
#include "transfer/import/FlacImporter.h"
#include "transfer/import/Importer.h"
#include "transfer/import/MP3Importer.h"
#include "transfer/import/PictureImporter.h"
#include "transfer/import/RMImporter.h"
#include "zqmin/error/zq_error.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"

ImportMaster::ImportMaster() {}

ImportMaster::~ImportMaster() {
    // The list holds untyped pointers, so the importers owned by it are deleted here through their
    // base class, whose destructor is virtual.
    LLNode* cursor = nullptr;
    while (void* element = LL::nextElement(&importers, cursor)) delete static_cast<Importer*>(element);
    importers.removeAll();
}

void ImportMaster::init() {
    add(new MP3Importer);
    add(new AVIImporter);
    add(new PictureImporter);
    add(new RMImporter);
    add(new AppImporter);
    add(new DocImporter);
    add(new FlacImporter);
    // Must stay last: it accepts every file, so the search ends with it.
    add(new DefaultImporter);
}

void ImportMaster::add(Importer* importer) {
    if (importer) importers.add(importer);
}

bool ImportMaster::importFile(FileMeta* meta) {
    if (!meta) return false;
    zq_file_status status;
    std::unique_ptr<zq_file> file(zq_open_read_file(meta->getPath(), status));
    if (!file) return false;
    importOpenFile(meta, file.get());
    return true;
}

void ImportMaster::importOpenFile(FileMeta* meta, zq_file* file) {
    if (!meta || !file) return;
    // The name is a file's own (from the disk): its extension follows the last
    // '.' after its last '/'; a '\\' is an ordinary character.
    const char* name = meta->getName() ? meta->getName() : "";
    if (const char* slash = std::strrchr(name, '/')) name = slash + 1;
    const char* dot = std::strrchr(name, '.');
    // "Song.MP3" gives "mp3" and "archive.tar.gz" gives "gz"; a name without a dot gives an empty
    // extension. Cutting at the slash first keeps a dot in a folder name from counting.
    zq_str extension(dot ? dot + 1 : "");
    // Only ASCII letters are folded: the extension is compared with fixed ASCII lists.
    for (int i = 0; i < extension.length(); ++i)
        if (extension[i] >= 'A' && extension[i] <= 'Z') extension[i] = char(extension[i] - 'A' + 'a');

    try {
        LLNode* cursor = nullptr;
        while (void* element = LL::nextElement(&importers, cursor)) {
            // An importer that declined may already have read part of the file, as the AVI one
            // does with its header, so each one starts again from the beginning.
            file->seek(0);
            if (static_cast<Importer*>(element)->import(meta, file, extension.c_str())) break;
        }
    } catch (zq_err&) {
        // The exception ends the whole search, so no later importer is tried, and the caller still
        // sees a normal return.
        if (g_uiGateway) g_uiGateway->verbosePrint("Exception in import\n");
    }
}
