#pragma once
#include <cstdint>
#include <initializer_list>

class FileMeta;

// Small helpers shared by the importers. Every tag is appended to the record as a
// new tag, never merged with one of the same name.
namespace import_tags {

// True when the extension is one of the given ones (exact comparison).
bool extensionIn(const char* extension, std::initializer_list<const char*> known);
// Appends the special "Type" and "Format" tags.
void addTypeAndFormat(FileMeta* meta, const char* type, const char* format);
void addSpecialText(FileMeta* meta, int id, const char* value);
void addText(FileMeta* meta, const char* name, const char* value);
void addNumber(FileMeta* meta, const char* name, uint32_t value);

}  // namespace import_tags
