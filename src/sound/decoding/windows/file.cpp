#include "decoding/file.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <climits>

namespace tambro::file {

// A C runtime descriptor, which is what libmpg123 reads from. Binary, or
// the runtime would translate line ends inside the audio; not inherited by
// programs the caller starts.
int open_regular(const char *name) {
    const int fd = ::_open(name, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) return -1;
    struct _stat64 st {};
    if (::_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
        ::_close(fd);
        return -1;
    }
    return fd;
}

void close(int fd) { ::_close(fd); }

std::ptrdiff_t read(int fd, void *into, std::size_t bytes) {
    return ::_read(fd, into, static_cast<unsigned>(bytes > INT_MAX ? INT_MAX : bytes));
}

std::int64_t seek(int fd, std::int64_t offset, int whence) { return ::_lseeki64(fd, offset, whence); }

// The runtime gives the change time in whole seconds: a file written over
// with one of the same size within that second does not show.
bool version(int fd, Version &out) {
    struct _stat64 st {};
    if (::_fstat64(fd, &st) != 0) return false;
    out.size = st.st_size;
    out.modified = static_cast<std::int64_t>(st.st_mtime);
    return true;
}

}  // namespace tambro::file
