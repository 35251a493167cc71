/*
 * Claims files with one of six picture extensions by tagging them "Image"; for others it returns
 * false, metadata untouched.
 */
#include "transfer/import/PictureImporter.h"

#include "transfer/import/ImportTags.h"

bool PictureImporter::import(FileMeta* meta, zq_file* file, const char* extension) {
    (void)file;
    if (!import_tags::extensionIn(extension, {"gif", "bmp", "png", "jpg", "jpeg", "psd"})) return false;
    import_tags::addTypeAndFormat(meta, "Image", extension);
    return true;
}
