#include "decoding/file.h"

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

}  // namespace tambro::file
