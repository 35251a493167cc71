#pragma once

class FileMeta;
class zq_file;

// Describes one kind of media file: given a file's record, the file opened at its
// start and the lower-cased extension of its name, adds tags to the record and
// returns true, or returns false when the file is not of its kind.
class Importer {
public:
    virtual bool import(FileMeta* meta, zq_file* file, const char* extension) = 0;
    virtual ~Importer() {}
};
