// The shared libusb context, the count of what is live, and the last error.
#include <atomic>
#include <mutex>

#include "usb_platform.h"

namespace {

// Counts holders of one libusb context under a lock, starting libusb for the first and ending it
// after the last. Live counts are atomic and the last error is per thread, so neither needs that
// lock.
std::mutex contextLock;
libusb_context *context = nullptr;
uint32_t contextHolders = 0;

std::atomic<uint32_t> live[UsbResource_Count];

thread_local DWORD lastError = 0;

} // namespace

libusb_context *Context_Acquire() {
    std::lock_guard<std::mutex> lock(contextLock);
    if (context == nullptr) {
        libusb_context *made = nullptr;
        // A failed start leaves the context null and the holder count unchanged: the caller has
        // nothing to release, and the next acquire tries again.
        if (libusb_init(&made) != LIBUSB_SUCCESS) {
            Error_Last_Put(ERROR_GEN_FAILURE);
            return nullptr;
        }
        context = made;
        Live_Add(UsbResource_Context, 1);
    }
    ++contextHolders;
    return context;
}

void Context_Release() {
    std::lock_guard<std::mutex> lock(contextLock);
    // A release with no holder stops here before the decrement, so the count cannot wrap below 0.
    if (contextHolders == 0 || --contextHolders > 0) {
        return;
    }
    libusb_exit(context);
    context = nullptr;
    Live_Add(UsbResource_Context, -1);
}

// A delta of -1 becomes 4294967295 and the unsigned sum wraps: 3 + 4294967295 gives 2.
void Live_Add(UsbResource kind, int delta) { live[kind] += static_cast<uint32_t>(delta); }

extern "C" uint32_t Usb_Live_Get(UsbResource kind) {
    return kind >= 0 && kind < UsbResource_Count ? live[kind].load() : 0;
}

void Error_Last_Put(DWORD error) { lastError = error; }

DWORD Error_Last_Take() { return lastError; }
