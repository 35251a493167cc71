/*
 * Recognises and reads peer sources written as text. The parser checks the scheme, splits the rest
 * at the colons and lets the number of parts choose between the two forms. Values are parsed into
 * locals first and stored only when all are valid, which is what keeps the record untouched on
 * failure.
 */
#include "download/sources/BcpSourceText.h"

#include <cstring>
#include <string>
#include <vector>

#include "common/digest/UniqueID.h"
#include "common/records/UserMeta.h"
#include "zqmin/net/zq_address.h"
#include "zqmin/net/zq_port.h"

namespace {

constexpr const char* SCHEME = "bcp:";
constexpr size_t SCHEME_LENGTH = 4;
// The "//" after the scheme's colon.
constexpr size_t SLASHES = 2;

bool parsePort(const std::string& text, uint16_t& port) { return zq_parse_port(text.c_str(), port); }

// Four decimal numbers 0 to 255 and three dots, nothing else.
bool parseAddress(const std::string& text, uint32_t& ip) { return zq_parse_dotted(text.c_str(), &ip); }

}  // namespace

bool isBcpSourceText(const char* text) { return text && std::strncmp(text, SCHEME, SCHEME_LENGTH) == 0; }

bool parseBcpSourceText(const char* text, UserMeta& user) {
    if (!isBcpSourceText(text)) return false;
    size_t length = std::strlen(text);
    // The two characters after the colon are skipped only when they are there.
    size_t from = SCHEME_LENGTH + SLASHES;
    if (from > length) return false;
    std::vector<std::string> parts;
    std::string current;
    for (const char* p = text + from; *p; p++) {
        if (*p == ':') {
            // Empty parts are dropped, so "a::b" and "a:b:" both count as two parts.
            if (!current.empty()) parts.push_back(current);
            current.clear();
        } else {
            current.push_back(*p);
        }
    }
    if (!current.empty()) parts.push_back(current);

    if (parts.size() == 3) {
        UniqueID hash;
        uint32_t serverIp;
        uint16_t serverPort;
        if (!hash.fromHex(parts[0].c_str()) || !parseAddress(parts[1], serverIp) || !parsePort(parts[2], serverPort))
            return false;
        user.userHash.copy(hash);
        user.serverIp = serverIp;
        user.serverPort = serverPort;
        return true;
    }
    if (parts.size() == 2) {
        uint32_t ip;
        uint16_t port;
        if (!parseAddress(parts[0], ip) || !parsePort(parts[1], port)) return false;
        // The peer's own address is stored as its client ID.
        user.clientId = ip;
        user.port = port;
        return true;
    }
    return false;
}
