#pragma once
#include "transfer/import/Importer.h"

// The last resort: takes every file, naming its format by the extension when it has one.
class DefaultImporter : public Importer {
public:
    bool import(FileMeta* meta, zq_file* file, const char* extension) override;
};
