#include "transfer/ShareDirectory.h"

ShareDirectory::ShareDirectory(const char* directoryPath) : path(directoryPath ? directoryPath : "") {}

// The list forgets its records: they belong to the shared list.
ShareDirectory::~ShareDirectory() { files.forgetAll(); }
