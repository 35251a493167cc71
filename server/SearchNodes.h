#pragma once
#include <cstdint>
#include "server/SearchNode.h"

// A boolean combination of two conditions, both owned. Matching and deleting
// walk the tree without recursion, so a long chain (the word filter joins one
// node per word) cannot exhaust the stack.
class SN_Compound : public SearchNode {
public:
    enum Operator { AND = 0, OR = 1, AND_NOT = 2, XOR = 3, NOT_AND = 4 };

    SN_Compound();
    SN_Compound(int op, SearchNode* left, SearchNode* right);
    ~SN_Compound() override;
    SearchNode* clone() override;
    bool matches(Meta* record) override;
    SearchNode* splitWords(zq_str& out) override;
    bool write(zq_file* out) override;
    bool read(zq_file* in) override;
    int wireSize() override;
    int weight() override;
    zq_str& toText(zq_str& out) override;

    SearchNode* getLeft() const { return left; }
    SearchNode* getRight() const { return right; }
    int getOperator() const { return op; }

private:
    SearchNode* left;
    SearchNode* right;
    int op;
};

// A substring of any text tag. The text is kept lower-case; text tags are
// lower-cased before the comparison.
class SN_FindStr : public SearchNode {
public:
    SN_FindStr();
    explicit SN_FindStr(const char* text);
    SearchNode* clone() override;
    bool matches(Meta* record) override;
    SearchNode* splitWords(zq_str& out) override;
    bool write(zq_file* out) override;
    bool read(zq_file* in) override;
    int wireSize() override;
    void setText(const void* value) override;
    int weight() override { return 10; }
    zq_str& toText(zq_str& out) override;

    const char* getText() const { return text.c_str(); }

private:
    zq_str text;
};

// A substring of the text tags of one name (compared exactly).
class SN_StrTagCompare : public SearchNode {
public:
    SN_StrTagCompare();
    SN_StrTagCompare(const char* tagName, const char* value);
    SearchNode* clone() override;
    bool matches(Meta* record) override;
    bool write(zq_file* out) override;
    bool read(zq_file* in) override;
    int wireSize() override;
    void setText(const void* newValue) override;
    int weight() override { return 3; }
    zq_str& toText(zq_str& out) override;

private:
    zq_str value;
    zq_str tagName;
};

// A comparison of the integer tags of one name with a signed 32-bit value.
class SN_IntTagCompare : public SearchNode {
public:
    enum Operator { EQUAL = 0, GREATER = 1, LESS = 2, GREATER_EQUAL = 3, LESS_EQUAL = 4, NOT_EQUAL = 5 };

    SN_IntTagCompare();
    SN_IntTagCompare(const char* tagName, int32_t value, int op);
    SearchNode* clone() override;
    bool matches(Meta* record) override;
    bool write(zq_file* out) override;
    bool read(zq_file* in) override;
    int wireSize() override;
    void setText(const void* newValue) override;
    int weight() override { return 1; }
    zq_str& toText(zq_str& out) override;

private:
    int32_t value;
    zq_str tagName;
    int op;
};

// Matches every record.
class SN_MatchAll : public SearchNode {
public:
    SN_MatchAll() : SearchNode(MATCH_ALL) {}
    SearchNode* clone() override { return new SN_MatchAll(); }
    bool matches(Meta*) override { return true; }
    bool write(zq_file* out) override;
    bool read(zq_file*) override { return true; }
    int wireSize() override { return 1; }
    int weight() override { return 0; }
    zq_str& toText(zq_str& out) override;
};
