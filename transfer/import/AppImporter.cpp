/*
 * Claims a file by its extension alone and tags it as "Pro", with that extension as its format.
 */
#include "transfer/import/AppImporter.h"

#include "transfer/import/ImportTags.h"

bool AppImporter::import(FileMeta* meta, zq_file* file, const char* extension) {
    (void)file;
    if (!import_tags::extensionIn(extension, {"exe", "bat", "com", "zip", "rar", "ace", "sit", "iso", "gz", "tar", "bin"})) return false;
    import_tags::addTypeAndFormat(meta, "Pro", extension);
    return true;
}
