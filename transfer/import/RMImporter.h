#pragma once
#include "transfer/import/Importer.h"

// Video formats whose headers are not read: known by their extension alone.
class RMImporter : public Importer {
public:
    bool import(FileMeta* meta, zq_file* file, const char* extension) override;
};
