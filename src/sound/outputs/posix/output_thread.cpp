// OutputThread on POSIX: a std::thread set up by start_thread, with a flag
// of its own that says when its work, and what the work held, are done.
#include "outputs/output_thread.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "thread.h"

namespace tambro {
namespace {

struct Ended {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
};

}  // namespace

struct OutputThread::Handle {
    std::shared_ptr<Ended> ended = std::make_shared<Ended>();
    std::thread thread;
};

OutputThread::OutputThread(std::function<void()> work) : handle_(std::make_unique<Handle>()) {
    handle_->thread = start_thread([ended = handle_->ended, work = std::move(work)]() mutable {
        {
            // Destroyed here, on the thread: the device is closed before
            // the thread counts as ended.
            const std::function<void()> own = std::move(work);
            own();
        }
        const std::lock_guard lock(ended->mutex);
        ended->ended = true;
        ended->changed.notify_all();
    });
}

OutputThread::~OutputThread() {
    if (handle_ && handle_->thread.joinable()) handle_->thread.detach();
}

OutputThread::OutputThread(OutputThread &&other) noexcept = default;
OutputThread &OutputThread::operator=(OutputThread &&other) noexcept {
    if (this != &other) {
        if (handle_ && handle_->thread.joinable()) handle_->thread.detach();
        handle_ = std::move(other.handle_);
    }
    return *this;
}

bool OutputThread::end_within(std::chrono::milliseconds bound) noexcept {
    if (!handle_ || !handle_->thread.joinable()) return true;
    bool ended = false;
    {
        std::unique_lock lock(handle_->ended->mutex);
        ended = handle_->ended->changed.wait_for(lock, bound, [this] { return handle_->ended->ended; });
    }
    // An ended thread has only its return left to make.
    if (ended) {
        handle_->thread.join();
    } else {
        handle_->thread.detach();
    }
    return ended;
}

}  // namespace tambro
