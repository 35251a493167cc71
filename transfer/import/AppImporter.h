#pragma once
#include "transfer/import/Importer.h"

// Programs, archives and disc images, known by their extension alone.
class AppImporter : public Importer {
public:
    bool import(FileMeta* meta, zq_file* file, const char* extension) override;
};
