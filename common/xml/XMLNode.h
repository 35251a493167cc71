#pragma once
#include "common/list/LL.h"
#include "zqmin/string/zq_str.h"

class XMLNode;

// One attribute of an element; its value has its entities already replaced.
class XMLAttr {
public:
    XMLAttr(const char* name, const char* value, XMLNode* owner);
    virtual ~XMLAttr();

    zq_str name;
    zq_str value;
    XMLNode* owner;
};

// One element of a parsed document: name, attributes, children and text. An
// element owns its children and attributes.
class XMLNode {
public:
    // An empty element; with a parent it appends itself to the parent's children.
    XMLNode(const char* name, XMLNode* parent);
    // A deep copy; the copy keeps the original's parent pointer without joining it.
    XMLNode(const XMLNode& other);
    XMLNode& operator=(const XMLNode&) = delete;
    virtual ~XMLNode();

    // First child (or attribute) with this name, compared without regard to ASCII case.
    XMLNode* findChild(const char* name);
    XMLAttr* findAttribute(const char* name);
    // Descends from start through findChild once per name (null names are skipped).
    static XMLNode* findPath(XMLNode* start, int count, ...);
    // The attribute's value and true; the empty text and false when either is missing.
    static bool getAttributeValue(XMLNode* node, const char* name, zq_str& out);

    XMLNode* childAt(int index);
    XMLAttr* attributeAt(int index);
    // Unlinks the child without deleting it.
    void removeChild(XMLNode* child);
    // Number of ancestors.
    int depth() const;
    void setName(const char* newName) { name = newName; }
    void setText(const char* newText) { text = newText; }
    void addChild(XMLNode* child);
    // Appends a copy of the attribute.
    void addAttribute(const XMLAttr* attribute);
    void appendAttribute(const char* attrName, const char* value);
    void deleteChildren();
    void deleteAttributes();

    const char* getName() const { return name.c_str(); }
    const char* getText() const { return text.c_str(); }
    XMLNode* getParent() const { return parent; }
    LL* getChildren() { return &children; }
    LL* getAttributes() { return &attributes; }

private:
    void copyAttributes(const XMLNode& other);

    zq_str text;
    zq_str name;
    XMLNode* parent;
    LL children;
    LL attributes;
};
