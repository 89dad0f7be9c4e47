// What the outputs that reach a server over a unix socket (pulse.cpp,
// pipewire.cpp) share: whether anything listens there, and a watch on its
// folder for a server that comes back.
#ifndef TAMBRO_SOUND_OUTPUTS_POSIX_SOCKET_WATCH_H
#define TAMBRO_SOUND_OUTPUTS_POSIX_SOCKET_WATCH_H

#include <errno.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace tambro {

// Whether anything takes a connection at `path`: a server, or one that
// hangs. A socket left behind by a server that was killed refuses it.
inline bool something_listens(const std::string &path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;  // cannot tell: try in full
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const bool taken = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 ||
                       errno == EINPROGRESS || errno == EAGAIN;
    ::close(fd);
    return taken;
}

// Watches the folder of the socket where a server last answered, so that
// a server that comes back there is tried at once instead of at the next
// turn of the backoff. Without inotify the timer alone tries.
class SocketWatch {
public:
    SocketWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~SocketWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    SocketWatch(const SocketWatch &) = delete;
    SocketWatch &operator=(const SocketWatch &) = delete;
    int fd() const { return fd_; }

    // Watches `path`'s folder from now on, in place of any other.
    void watch(const std::string &path) {
        if (fd_ < 0 || path == path_) return;
        if (watch_ >= 0) ::inotify_rm_watch(fd_, watch_);
        path_ = path;
        const std::string::size_type slash = path.rfind('/');
        name_ = path.substr(slash + 1);
        watch_ = ::inotify_add_watch(fd_, slash == 0 ? "/" : path.substr(0, slash).c_str(), IN_CREATE | IN_MOVED_TO);
    }

    // Reads what happened; true when the socket was made anew.
    bool socket_made() {
        alignas(inotify_event) char buffer[4096];
        bool made = false;
        for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char *at = buffer; at < buffer + got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(at);
                if (event->len > 0 && name_ == event->name) made = true;
                at += sizeof(inotify_event) + event->len;
            }
        }
        return made;
    }

private:
    int fd_;
    int watch_ = -1;
    std::string path_;
    std::string name_;
};

}  // namespace tambro

#endif
