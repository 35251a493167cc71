// The plain read-and-send reference of the transfer benchmarks: serves the
// files of one directory over HTTP on 127.0.0.1, each answer the file read in
// blocks of 256 KiB with read() into one buffer per connection and written
// with send(), a thread per connection. It is what serving a file from user
// space costs at least (no sendfile), so that a client's serving side can be
// compared with it. Prints its port on standard output and ends when standard
// input closes.
//
//   read_send <directory>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// As large as the client's largest data block.
constexpr size_t BLOCK = 256 * 1024;
// A request head longer than this is not one of curl's.
constexpr size_t MAX_HEAD = 8192;

std::string root;

bool sendAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// The last path component of the request line's target, or "" for none.
std::string requestedName(const std::string& head) {
    size_t space = head.find(' ');
    if (space == std::string::npos) return "";
    size_t end = head.find(' ', space + 1);
    if (end == std::string::npos) return "";
    std::string target = head.substr(space + 1, end - space - 1);
    size_t slash = target.rfind('/');
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    return name == "." || name == ".." ? "" : name;
}

void answer(int fd, const char* status) {
    std::string text = std::string("HTTP/1.0 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    sendAll(fd, text.data(), text.size());
}

void serve(int fd) {
    std::string head;
    char in[1024];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < MAX_HEAD) {
        ssize_t n = recv(fd, in, sizeof in, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        head.append(in, static_cast<size_t>(n));
    }
    std::string name = requestedName(head);
    int file = name.empty() ? -1 : open((root + "/" + name).c_str(), O_RDONLY);
    struct stat status;
    if (file < 0 || fstat(file, &status) != 0) {
        answer(fd, "404 Not Found");
    } else {
        std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                            std::to_string(status.st_size) + "\r\nConnection: close\r\n\r\n";
        std::vector<char> buffer(BLOCK);
        bool ok = sendAll(fd, reply.data(), reply.size());
        while (ok) {
            ssize_t n = read(file, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            ok = sendAll(fd, buffer.data(), static_cast<size_t>(n));
        }
    }
    if (file >= 0) close(file);
    close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    root = argv[1];
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 64) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("read_send: listen");
        return 1;
    }
    std::printf("%d\n", ntohs(address.sin_port));
    std::fflush(stdout);
    // The benchmark closes standard input to end it.
    std::thread([] {
        char c;
        while (read(0, &c, 1) > 0) {
        }
        _exit(0);
    }).detach();
    for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::perror("read_send: accept");
            return 1;
        }
        std::thread(serve, fd).detach();
    }
}
