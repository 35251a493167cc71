#include "transfer/FileLink.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/text/SafeFileName.h"
#include "common/text/TextUtil.h"
#include "net/IPUtil.h"
#include "zqmin/net/zq_port.h"

// The pieces between '|', empty ones left out (as strtok does).
static std::vector<std::string> pieces(const char* line) {
    std::vector<std::string> out;
    std::string current;
    for (const char* p = line; *p; ++p) {
        if (*p == '|') {
            if (!current.empty()) out.push_back(current);
            current.clear();
        } else {
            current += *p;
        }
    }
    if (!current.empty()) out.push_back(current);
    return out;
}

// A decimal number; 0 when it is none. Values that no u32 size can hold come
// back as UINT64_MAX so that the caller refuses them rather than wrapping.
static uint64_t decimal(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    unsigned long long value = strtoull(text.c_str(), &end, 10);
    if (end == text.c_str()) return 0;
    if (errno == ERANGE || text.find('-') != std::string::npos) return UINT64_MAX;
    return value;
}

FileLink FileLink::parse(const char* line) {
    FileLink link;
    if (!line) return link;
    std::vector<std::string> parts = pieces(line);
    if (parts.empty()) return link;
    link.kind = INVALID;
    if (parts.size() < 2) return link;
    const std::string& kind = parts[1];
    if (kind == "file") {
        if (parts.size() < 5) return link;
        uint64_t size = decimal(parts[3]);
        if (size == 0) {
            link.kind = ZERO_SIZE;
            return link;
        }
        // A u32 Size describes files below 2^32 bytes only.
        if (size > UINT32_MAX) return link;
        std::vector<char> name(parts[2].begin(), parts[2].end());
        name.push_back('\0');
        urlDecode(name.data());
        link.name = safeFileName(name.data());
        link.size = static_cast<uint32_t>(size);
        link.kind = link.hash.fromHex(parts[4].c_str()) ? FILE : BAD_HASH;
        return link;
    }
    if (kind == "server") {
        if (parts.size() < 4) return link;
        uint16_t port = 0;
        uint32_t ip = parseIP(parts[2].c_str());
        // The same addresses as a server's own list may name.
        if (!isHostAddress(ip) || !zq_parse_port(parts[3].c_str(), port)) return link;
        link.ip = ip;
        link.port = port;
        link.kind = SERVER;
        return link;
    }
    return link;
}

const char* FileLink::errorText() const {
    switch (kind) {
    case INVALID:
        return "This is not a valid trwk-link.";
    case ZERO_SIZE:
        return "Invalid trwk-link with 0 size.";
    case BAD_HASH:
        return "Invalid hash in trwk-link.";
    default:
        return nullptr;
    }
}
