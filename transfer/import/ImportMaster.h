#pragma once
#include "common/list/LL.h"

class FileMeta;
class Importer;
class zq_file;

// Describes shared files by their kind: tries its importers in order on a file
// and lets the first that recognises it add tags to the file's record.
class ImportMaster {
public:
    ImportMaster();
    virtual ~ImportMaster();
    ImportMaster(const ImportMaster&) = delete;
    ImportMaster& operator=(const ImportMaster&) = delete;

    // Appends the importers, in the order in which they are tried.
    void init();
    // Appends one importer, which the master then owns.
    void add(Importer* importer);
    int importerCount() { return importers.getCount(); }

    // Describes the file at the record's path; false only when it cannot be opened.
    bool importFile(FileMeta* meta);
    // The same with the file already open (the caller keeps it): the file the
    // record was hashed from, so it is opened once.
    void importOpenFile(FileMeta* meta, zq_file* file);

private:
    LL importers;
};

extern ImportMaster g_importMaster;
