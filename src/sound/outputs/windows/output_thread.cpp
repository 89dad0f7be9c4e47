// OutputThread on Windows: a thread of the system's own, which holds a
// reference to the module its code is in for as long as it runs and drops
// it as it ends, so that a host that unloads the library after letting go
// of a stuck thread does not pull the code out from under it.
#include <windows.h>

#include <system_error>

#include "outputs/output_thread.h"
#include "thread.h"

namespace tambro {
namespace {

struct Start {
    std::function<void()> work;
    HMODULE module = nullptr;
};

DWORD WINAPI thread_main(void *argument) {
    auto *start = static_cast<Start *>(argument);
    const HMODULE module = start->module;
    {
        const ThreadSetup setup;
        fault_if_asked();
        start->work();
        delete start;  // what the work held, destroyed on this thread
    }
    if (module != nullptr) FreeLibraryAndExitThread(module, 0);
    return 0;
}

}  // namespace

struct OutputThread::Handle {
    HANDLE thread = nullptr;
};

OutputThread::OutputThread(std::function<void()> work) : handle_(std::make_unique<Handle>()) {
    auto *start = new Start{std::move(work)};
    // The reference is taken here, before the thread exists, so that it
    // holds from the thread's first instruction to its last.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&thread_main),
                            &start->module)) {
        start->module = nullptr;
    }
    handle_->thread = CreateThread(nullptr, 0, thread_main, start, 0, nullptr);
    if (handle_->thread == nullptr) {
        const DWORD error = GetLastError();
        if (start->module != nullptr) FreeLibrary(start->module);
        delete start;
        throw std::system_error(static_cast<int>(error), std::system_category(), "CreateThread");
    }
}

OutputThread::~OutputThread() {
    if (handle_ && handle_->thread != nullptr) CloseHandle(handle_->thread);
}

OutputThread::OutputThread(OutputThread &&other) noexcept = default;
OutputThread &OutputThread::operator=(OutputThread &&other) noexcept {
    if (this != &other) {
        if (handle_ && handle_->thread != nullptr) CloseHandle(handle_->thread);
        handle_ = std::move(other.handle_);
    }
    return *this;
}

bool OutputThread::end_within(std::chrono::milliseconds bound) noexcept {
    if (!handle_ || handle_->thread == nullptr) return true;
    const bool ended = WaitForSingleObject(handle_->thread, static_cast<DWORD>(bound.count())) == WAIT_OBJECT_0;
    CloseHandle(handle_->thread);
    handle_->thread = nullptr;
    return ended;
}

}  // namespace tambro
