/*
 * Defines the shared pointer through which download events reach their receiver.
 */
#include "download/DownloadEvents.h"

PublishedPointer<DownloadEvents> g_downloadEvents;
