/*
 * Claims files with one of eight video extensions by tagging them "Video"; for others it returns
 * false, metadata untouched.
 */
#include "transfer/import/RMImporter.h"

#include "transfer/import/ImportTags.h"

bool RMImporter::import(FileMeta* meta, zq_file* file, const char* extension) {
    (void)file;
    if (!import_tags::extensionIn(extension, {"rm", "mov", "wmv", "mpeg", "mpg", "asf", "m2v", "vcd"})) return false;
    import_tags::addTypeAndFormat(meta, "Video", extension);
    return true;
}
