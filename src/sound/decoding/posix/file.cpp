#include "decoding/file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tambro::file {

// O_NONBLOCK keeps a FIFO's open from waiting for a writer, and anything
// but a regular file is refused before a byte is read.
int open_regular(const char *name) {
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void close(int fd) { ::close(fd); }

std::ptrdiff_t read(int fd, void *into, std::size_t bytes) {
    for (;;) {
        const ssize_t got = ::read(fd, into, bytes);
        if (got >= 0 || errno != EINTR) return got;
    }
}

std::int64_t seek(int fd, std::int64_t offset, int whence) { return ::lseek(fd, static_cast<off_t>(offset), whence); }

// The change time in nanoseconds where the file system keeps them: a file
// written over in place within the same second still shows.
bool version(int fd, Version &out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    out.size = st.st_size;
    out.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

}  // namespace tambro::file
