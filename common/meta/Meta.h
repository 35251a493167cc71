#pragma once
#include <cstdint>
#include "common/list/LL.h"
#include "common/meta/Serializable.h"

class MetaTag;

// A record: an ordered list of tags, which it owns. The disk and wire forms are
// the same: u32 tag count, then the tags. Lookups compare whole names byte by
// byte and take the first match; a tag without a name matches no name.
class Meta : public Serializable {
public:
    Meta();
    Meta(const Meta&) = delete;
    Meta& operator=(const Meta&) = delete;

    bool toNetwork(zq_file* out) override;
    bool fromNetwork(zq_file* in) override;
    bool toDisk(zq_file* out) override;
    bool fromDisk(zq_file* in) override;
    int size() override;
    virtual ~Meta();
    // Replaces the tags with clones of the other's; a null other changes nothing.
    virtual void copyFrom(Meta* other);
    void assign(Meta* other);

    void addTag(MetaTag* tag);
    MetaTag* findTag(const char* name);
    void* getTagValue(const char* name);
    // The typed getters count a tag of another kind as absent.
    bool lookupInt(const char* name, uint32_t* out);
    uint32_t getInt(const char* name);
    float getFloat(const char* name);
    // The tag's text, or an empty text; buf always ends terminated (len > 0).
    void getTagText(const char* name, char* buf, int len);
    // True when the text of one of the text tags contains the pattern (given in
    // lower case), whatever the case of the text.
    bool textContains(const char* lowerPattern);
    // Sets an existing tag's value (a pointer to a value of that tag's kind).
    bool setTagValue(const char* name, const void* value);
    // Sets the tag's value, or appends a new tag of the kind; a tag of that name
    // but another kind is replaced in place.
    void setTag(const char* name, const void* value, int type);
    bool addEmptyTag(const char* name, int type);
    void removeTag(const char* name);
    void clear();
    LL* getTagList() { return &tags; }
    int tagCount() { return tags.getCount(); }

    // Special tags, addressed by id (their one-byte name).
    void setSpecialTag(int id, const void* value);
    void removeSpecialTag(int id);
    uint32_t getSpecialInt(int id);
    void* getSpecialTagValue(int id);
    void getSpecialTagText(int id, char* buf, int len);

    // The Name tag's text, or "????" when the record has none; never adds a tag.
    const char* getName();
    void setName(const char* name);
    void setNameTag(const char* name);
    void setSize(uint32_t size);
    uint32_t getSize();

    void print();

protected:
    // The tag list alone, shared by the record kinds that put fields around it.
    bool readTags(zq_file* in, bool fromDisk);
    bool writeTags(zq_file* out, bool toDisk);

private:
    // The list node holding the first tag of that name, or null.
    LLNode* findNode(const char* name);
    LL tags;
};
