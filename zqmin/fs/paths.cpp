#include "zqmin/fs/zq_fs.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <string>
#include <vector>

static const int path_buffer_size = 4096;

static bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

// Rewrites the path forms written for other systems: backslashes become slashes,
// "c:/" becomes the root and "x:" the directory /u. Meant only for the program's
// own fixed path pieces: a real name may hold any of these characters, so paths
// from the disk, the user or the working directory are never passed through it.
char* zq_translate_path(const char* path, char* out, int size)
{
    if (!out || size <= 0)
        return out;
    std::string source = path ? path : "";   // out may be the source
    int written = 0;
    auto put = [&](char c) {
        if (written < size - 1)
            out[written++] = c;
    };
    for (size_t i = 0; i < source.size(); i++) {
        char c = source[i];
        if (c == '\\') {
            put('/');
        } else if (c == 'c' && source.compare(i + 1, 2, ":/") == 0) {
            put('/');
            i += 2;
        } else if (c == 'x' && i + 1 < source.size() && source[i + 1] == ':') {
            put('/');
            put('u');
            i += 1;
        } else {
            put(c);
        }
    }
    out[written] = '\0';
    return out;
}

int zq_get_cwd(zq_str& out)
{
    char buffer[path_buffer_size];
    if (getcwd(buffer, sizeof buffer)) {
        out = buffer;
        return 1;
    }
    int error = errno;
    out = "";
    errno = error;
    return 0;
}

void zq_get_base_dir(zq_str& out)
{
    if (!zq_get_cwd(out)) {
        out = ".";
        return;
    }
    int n = out.length();
    if (n > 0 && out[n - 1] == '/')
        out.truncate(n - 1);
}

// A path that can't be resolved (it doesn't exist, for one) is given back as it is.
int zq_full_path(const char* path, zq_str& out)
{
    char buffer[PATH_MAX > path_buffer_size ? PATH_MAX : path_buffer_size];
    if (path && realpath(path, buffer))
        out = buffer;
    else
        out = path ? path : "";
    return 1;
}

// Makes one directory of the path, accepting one that another thread made first.
static bool ensure_directory(const std::string& prefix)
{
    struct stat info;
    if (stat(prefix.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return true;
        errno = ENOTDIR;
        return false;
    }
    if (zq_mkdir(prefix.c_str()))
        return true;
    return errno == EEXIST && stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool zq_make_path(const char* path)
{
    if (!path || !*path)
        return false;
    std::string whole = path;
    size_t length = whole.size();
    size_t i = 1;
    while (i <= length) {
        if (i == length || is_separator(whole[i])) {
            // A drive root such as "c:\" keeps its separator.
            size_t end = (whole[i - 1] == ':' && i < length) ? i + 1 : i;
            if (!ensure_directory(whole.substr(0, end)))
                return false;
            if (i == length)
                break;
            i += 2;     // the character after a separator is never a separator
        } else {
            i++;
        }
    }
    return true;
}

int zq_split_path(const char* path, zq_str& directory, zq_str& base, zq_str& extension)
{
    std::string whole = path ? path : "";
    size_t separator = whole.find_last_of("/\\");
    size_t base_start = separator == std::string::npos ? 0 : separator + 1;
    size_t dot = whole.find_last_of('.');
    if (dot != std::string::npos && dot < base_start)
        dot = std::string::npos;

    if (dot != std::string::npos)
        extension = whole.substr(dot + 1).c_str();
    if (separator != std::string::npos)
        directory = whole.substr(0, separator).c_str();
    size_t base_end = dot == std::string::npos ? whole.size() : dot;
    base = whole.substr(base_start, base_end - base_start).c_str();
    return 1;
}

static bool has_drive(const std::string& path)
{
    return path.size() >= 2 && path[1] == ':';
}

static std::vector<std::string> components(const std::string& path)
{
    std::vector<std::string> parts;
    std::string part;
    for (char c : path) {
        if (is_separator(c)) {
            if (!part.empty())
                parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty())
        parts.push_back(part);
    return parts;
}

// The path written relative to the working directory, compared by whole path
// components so that /a/bc is never taken to lie inside /a/b.
void zq_relative_path(const char* path, zq_str& out)
{
    zq_str full;
    zq_str current;
    zq_full_path(path, full);
    zq_full_path(".", current);
    std::string target = full.c_str() ? full.c_str() : "";
    std::string here = current.c_str() ? current.c_str() : "";

    if (has_drive(target) != has_drive(here) || (has_drive(target) && target[0] != here[0])) {
        out = target.c_str();
        return;
    }

    std::vector<std::string> target_parts = components(target);
    std::vector<std::string> here_parts = components(here);
    size_t common = 0;
    while (common < target_parts.size() && common < here_parts.size() &&
           target_parts[common] == here_parts[common])
        common++;

    std::string result;
    for (size_t up = common; up < here_parts.size(); up++)
        result += "../";
    for (size_t down = common; down < target_parts.size(); down++) {
        if (down > common)
            result += '/';
        result += target_parts[down];
    }
    out = result.c_str();
}
