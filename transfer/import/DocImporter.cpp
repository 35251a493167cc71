/*
 * Claims a file by its extension alone and tags it as "Doc", with that extension as format.
 */
#include "transfer/import/DocImporter.h"

#include "transfer/import/ImportTags.h"

bool DocImporter::import(FileMeta* meta, zq_file* file, const char* extension) {
    (void)file;
    if (!import_tags::extensionIn(extension, {"pdf", "txt", "doc", "rtf", "xls", "html"})) return false;
    import_tags::addTypeAndFormat(meta, "Doc", extension);
    return true;
}
