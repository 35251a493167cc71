#pragma once
#include <netdb.h>
#include <vector>

// Re-entrant host lookup (gethostbyname_r) into a caller-held buffer that grows as
// needed; false when the name resolves to nothing.
bool zq_lookup_host(const char* name, hostent& entry, std::vector<char>& buffer);
