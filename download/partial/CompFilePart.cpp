/*
 * Holds one part's file handle from openFile() until closeFile() or destruction. A failed open or
 * copy leaves its errno in error. An open handle can outlive its name on disk, which keepOnDisk()
 * mends and fileGone() ignores.
 */
#include "download/partial/CompFilePart.h"

#include <cerrno>
#include <cstdio>

#include "common/meta/Meta.h"
#include "common/meta/MetaTag.h"
#include "download/partial/OpenFileRescue.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"

CompFilePart::CompFilePart(const char* partPath, uint32_t partStart, uint32_t partEnd, uint32_t stamp)
    : FilePart(partPath, partStart, partEnd, stamp) {
    baseOffset = start;
}

CompFilePart::~CompFilePart() { closeFile(); }

void CompFilePart::openFile() {
    if (file || path.is_empty()) return;
    file = zq_open_file(path.c_str(), ZQ_READ | ZQ_WRITE);
    if (!file) error = errno;
}

bool CompFilePart::keepOnDisk() {
    if (!file || !hasNoName(file)) return true;
    zq_file* copy = copyUnderName(file, path.c_str());
    if (!copy) {
        error = errno;
        return false;
    }
    // The nameless file goes only once its copy exists, so a failed copy keeps the old handle.
    delete file;
    file = copy;
    return true;
}

bool CompFilePart::fileGone() {
    zq_file_status status;
    // With no handle open, any failed status query counts as gone.
    return !file && !path.is_empty() && !zq_get_file_status(path.c_str(), status);
}

void CompFilePart::removeFile() {
    closeFile();
    if (!path.is_empty()) zq_unlink(path.c_str());
}

void CompFilePart::saveStamp(Meta* record, int index) {
    zq_file_status status;
    if (!record || path.is_empty() || !zq_get_file_status(path.c_str(), status) || status.is_directory)
        return;
    char name[16];
    // Index 2 gives "2mod", the tag createParts() reads back as that part's stamp.
    snprintf(name, sizeof name, "%dmod", index);
    uint32_t modified = status.modified;
    record->setTag(name, &modified, MetaTag::TYPE_INT);
}

bool CompFilePart::closeFile() {
    if (!file) return false;
    delete file;
    file = nullptr;
    return true;
}
