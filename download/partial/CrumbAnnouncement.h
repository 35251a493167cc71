#pragma once
#include <cstdint>

#include "common/digest/UniqueID.h"

class UploadRequests;

// The data of MSG_ANNOUNCE_CRUMB: a crumb of a file was verified. The handler
// frees the record.
struct CrumbAnnouncement {
    // The uploads that announce it; null for the program's own.
    UploadRequests* uploads = nullptr;
    UniqueID fileHash;
    uint32_t crumb = 0;
};
