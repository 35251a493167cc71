#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// The head of one HTTP/1.x response as the HTTP fetch and web-server sources read
// it: the status code and the few header fields they act on. Every number is checked before it
// is used; the head is read from a bounded buffer and never beyond its length.
class HttpResponseHead {
public:
    enum Result {
        INCOMPLETE,  // the empty line that ends the head has not arrived yet
        BAD,         // not an HTTP response head
        COMPLETE,
    };

    // Parses the head at the start of data. On COMPLETE, headLength is the offset
    // of the first body byte (right after the empty line, whichever of CR LF CR LF
    // and LF LF ended the head).
    Result parse(const char* data, size_t length);

    int code = 0;
    size_t headLength = 0;
    // "Content-Length:"; valid only when the value was a number that fits 32 bits.
    bool hasContentLength = false;
    bool contentLengthValid = false;
    uint32_t contentLength = 0;
    // "Content-Range: bytes first-last/total" (total may be "*", kept as 0).
    bool hasContentRange = false;
    bool contentRangeValid = false;
    uint32_t rangeFirst = 0;
    uint32_t rangeLast = 0;
    // "Connection: close".
    bool close = false;
    // A "Transfer-Encoding" other than identity: the body is not the bare bytes.
    bool encodedBody = false;
    // "Location:" with a non-empty value.
    std::string location;

private:
    bool hadBadLength = false;
    void clear();
    void header(const char* line, size_t length);
};
