#pragma once

class zq_file;
class zq_unix_file_class;

// A file deleted from the disk while it is open (its directory removed, say)
// keeps its bytes until it is closed. These give such a file a name again by
// copying it, so that a download's data outlives the removal.

// True when the open file is a disk file that no longer has a name.
bool hasNoName(zq_file* file);
// A new file at path (its missing directories made) holding a copy of every
// byte of the open file, opened for reading and writing; null with errno set
// when it can't be made whole (any partial copy is removed).
zq_unix_file_class* copyUnderName(zq_file* file, const char* path);
