// SPDX-License-Identifier: Apache-2.0
// Preloaded into registryd by tests, to act right after each successful
// bind() of a Unix socket to a path:
//   QUARNEL_SWAP_TARGET=FILE   puts a symbolic link to FILE in the socket
//                              file's place, as an attacker who can write
//                              to the socket's folder could;
//   QUARNEL_RESUME_FILE=FILE   waits (up to 10 s) until FILE exists, holding
//                              the daemon between bind() and listen() while
//                              the test starts a rival.
#include <chrono>
#include <cstdlib>
#include <dlfcn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

extern "C" int bind(int fd, const sockaddr* address, socklen_t length) {
    using Bind = int (*)(int, const sockaddr*, socklen_t);
    static const auto realBind = reinterpret_cast<Bind>(dlsym(RTLD_NEXT, "bind"));
    const int result = realBind(fd, address, length);
    const auto* named = reinterpret_cast<const sockaddr_un*>(address);
    if (result != 0 || address->sa_family != AF_UNIX || named->sun_path[0] == '\0') return result;
    const std::string path = named->sun_path;
    if (const char* target = std::getenv("QUARNEL_SWAP_TARGET"); target != nullptr) {
        if (rename(path.c_str(), (path + ".moved").c_str()) == 0) (void)!symlink(target, path.c_str());
    }
    if (const char* resume = std::getenv("QUARNEL_RESUME_FILE"); resume != nullptr) {
        for (int i = 0; i < 10000 && access(resume, F_OK) != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return result;
}
