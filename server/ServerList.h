#pragma once
#include <cstdint>
#include "common/meta/MetaList.h"

class ServerMeta;

// A locked list of server records; "server.met" is its disk form.
class ServerList : public MetaList {
public:
    ServerList();
    Meta* newElement() override;
    ~ServerList() override;

    // The first entry with this address, or null. Takes no lock: the caller holds
    // the list's lock.
    ServerMeta* findByAddress(uint32_t ip, uint32_t port);
    // Appends the entry and returns false when its address is not listed yet;
    // true (the entry is not taken) when it is, or for a null entry.
    bool addUnique(ServerMeta* entry);
    // The listed entry of the record's address takes the record's content; when
    // there is none, a copy of the record joins the list. A null record or one
    // without an address changes nothing.
    void addOrUpdate(ServerMeta* record);

protected:
    // A copied list keeps each server whole (address and fields with the tags).
    void copyRecord(Meta* copy, Meta* original) override;
};
