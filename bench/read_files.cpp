// The reference of the restart benchmark: what a plain program spends to list a
// directory and read every file in it, once. Prints the count of files and bytes.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: read_files <directory>\n");
        return 2;
    }
    DIR* dir = opendir(argv[1]);
    if (!dir) {
        std::perror(argv[1]);
        return 1;
    }
    long files = 0;
    long long bytes = 0;
    static char buffer[1 << 16];
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::string path = std::string(argv[1]) + "/" + entry->d_name;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) bytes += n;
        close(fd);
        files++;
    }
    closedir(dir);
    std::printf("%ld files, %lld bytes\n", files, bytes);
    return 0;
}
