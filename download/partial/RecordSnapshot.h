#pragma once
#include <utility>
#include <vector>

#include "common/records/FileMeta.h"
#include "zqmin/string/zq_str.h"

// One save of a download's record as the download stood when it was taken (on
// the thread that owns the download, under its lock), so that the record
// thread can write it without touching the download: the record with the
// download's tags, where it goes, and what must be on disk before it is: the
// data it claims and the names of the files and directories that hold them.
struct RecordSnapshot {
    explicit RecordSnapshot(const FileMeta& from) : record(from) {}

    // The record and its tags; its date and the part stamps are read when it
    // is written.
    FileMeta record;
    int version = 0;
    zq_str path;
    // The file whose modification time is the record's date.
    zq_str datePath;
    // Data files written since they were last forced to disk, and directories
    // whose entries must be on disk before the record.
    std::vector<zq_str> dataFiles;
    std::vector<zq_str> directories;
    // The parts those writes went to, and whether the download's directory
    // itself is new: given back to the partial file when the save fails.
    std::vector<int> unsyncedParts;
    bool newDirectory = false;

    // Takes over what an older snapshot of the same file, which this one
    // replaces before it was written, still had to put on disk.
    void takeOver(const RecordSnapshot& older);
};
