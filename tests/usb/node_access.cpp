// open() as the program sees it: the definitions here come before the
// preloaded umockdev's (an executable's own, or preloaded ahead of it), so
// they answer EACCES for a denied node and pass everything else on.
#include "node_access.h"

#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace {

constexpr const char *DeniedVariable = "NUVARI_TEST_DENIED_NODES"; // node:node:...

std::mutex deniedLock;
std::set<std::string> &Denied() {
    static std::set<std::string> nodes = [] {
        std::set<std::string> inherited;
        const char *list = std::getenv(DeniedVariable);
        for (const char *p = list; p != nullptr && *p != 0;) {
            const char *end = std::strchr(p, ':');
            inherited.insert(end == nullptr ? std::string(p) : std::string(p, end));
            p = end == nullptr ? nullptr : end + 1;
        }
        return inherited;
    }();
    return nodes;
}

bool Node_Denied(const char *path) {
    std::lock_guard<std::mutex> lock(deniedLock);
    return path != nullptr && Denied().count(path) != 0;
}

template <typename Open> Open Next(const char *name) {
    return reinterpret_cast<Open>(dlsym(RTLD_NEXT, name));
}

mode_t Mode_Get(int flags, va_list args) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE
               ? static_cast<mode_t>(va_arg(args, int))
               : 0;
}

// A denied node answers EACCES; any other is opened by the next definition.
template <typename Open, typename... Args>
int Open_Pass(Open next, const char *path, Args... args) {
    if (Node_Denied(path)) {
        errno = EACCES;
        return -1;
    }
    return next(path, args...);
}

using OpenCall = int (*)(const char *, int, ...);

} // namespace

void Node_Access_Deny(const char *node, bool denied) {
    std::lock_guard<std::mutex> lock(deniedLock);
    if (denied) {
        Denied().insert(node);
    } else {
        Denied().erase(node);
    }
    std::string list;
    for (const std::string &n : Denied()) {
        list += (list.empty() ? "" : ":") + n;
    }
    setenv(DeniedVariable, list.c_str(), 1);
}

extern "C" int open(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = Mode_Get(flags, args);
    va_end(args);
    static const auto next = Next<OpenCall>("open");
    return Open_Pass(next, path, flags, mode);
}

extern "C" int open64(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = Mode_Get(flags, args);
    va_end(args);
    static const auto next = Next<OpenCall>("open64");
    return Open_Pass(next, path, flags, mode);
}

// What a fortified open() calls.
extern "C" int __open_2(const char *path, int flags) {
    static const auto next = Next<int (*)(const char *, int)>("__open_2");
    return Open_Pass(next, path, flags);
}
