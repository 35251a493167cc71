/*
 * Accepts whatever reaches it, so an importer placed after it in the list would not be asked.
 */
#include "transfer/import/DefaultImporter.h"

#include "common/meta/OneByteTags.h"
#include "transfer/import/ImportTags.h"

bool DefaultImporter::import(FileMeta* meta, zq_file* file, const char* extension) {
    (void)file;
    if (extension && *extension) import_tags::addSpecialText(meta, ST_FORMAT, extension);
    return true;
}
