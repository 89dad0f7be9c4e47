#include "decoding/file.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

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

}  // namespace tambro::file
