#pragma once
#include <cstdint>

#include "common/digest/UniqueID.h"
#include "download/partial/CrumbAnnouncement.h"
#include "zqmin/string/zq_str.h"

class UploadPool;
class UserMeta;

// The data of MSG_SOURCE_ADD: a user that has a file. The handler destroys the
// user and frees the record.
struct SourceAddMessage {
    UserMeta* user = nullptr;
    UniqueID fileHash;
};

// The data of MSG_SOURCE_URL: a source given as text for a file. The handler
// frees the record.
struct SourceUrlMessage {
    zq_str text;
    UniqueID fileHash;
};

