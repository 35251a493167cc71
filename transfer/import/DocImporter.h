#pragma once
#include "transfer/import/Importer.h"

// Documents, known by their extension alone.
class DocImporter : public Importer {
public:
    bool import(FileMeta* meta, zq_file* file, const char* extension) override;
};
