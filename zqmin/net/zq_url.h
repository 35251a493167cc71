#pragma once
#include "zqmin/string/zq_str.h"

// Splits "scheme://host[:port]/path" into its parts; the file name is the text
// after the last '/' of the path. The port is left as preset when the URL names
// none. False without a ':' after the scheme or without a path.
bool zq_split_url(const char* url, zq_str& scheme, zq_str& host, zq_str& path, zq_str& file_name, int& port);
