#pragma once

class Download;

// Chooses and keeps the partners of the highest download.
//
// Declaration only: the operation the download pool calls.
class PartnerManager {
public:
    // The one highest download, or null when there is none.
    virtual void setHighest(Download* download) = 0;

protected:
    ~PartnerManager() {}
};
