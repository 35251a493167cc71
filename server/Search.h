#pragma once
#include "common/bits/RefCounter.h"
#include "zqmin/string/zq_str.h"

class Meta;
class SearchNode;
class zq_file;

// A search expression: the root of one tree of SN_ nodes (owned) and the text
// that normalising takes out of it. Reference counted, because a search travels
// in messages while the gateway or a controller keeps it as the current one.
class Search : public RefCounter {
public:
    Search();
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;
    ~Search() override;

    virtual bool write(zq_file* out);
    // Replaces the expression with the one read; false (and empty) when none could
    // be read.
    virtual bool read(zq_file* in);
    virtual int wireSize();

    void reset();
    // Replaces this expression with the other's, which is left empty.
    void takeFrom(Search& other);
    SearchNode* getRoot() const { return root; }
    bool isEmpty() const { return root == nullptr; }
    // The first node becomes the root; later ones join it with the operator
    // (the expression so far on the left).
    void addTerm(SearchNode* node, int op);
    // True without a root, else the root's match.
    bool matchesRecord(Meta* record);
    // Moves the first word of the expression into the text (see
    // SearchNode::splitWords); the root becomes match-all when nothing is left.
    const char* normalise();
    // "search( ", the expression's readable form, " )".
    zq_str& toText(zq_str& out);
    const char* getText() const { return text.c_str(); }

private:
    zq_str text;
    SearchNode* root;
};
