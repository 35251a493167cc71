#pragma once
#include "transfer/import/Importer.h"

// Pictures, known by their extension alone.
class PictureImporter : public Importer {
public:
    bool import(FileMeta* meta, zq_file* file, const char* extension) override;
};
