// SPDX-License-Identifier: Apache-2.0
/* floor_client: the least a program can do to talk to a local service:
 * start, connect to a Unix stream socket, send one small message, read the
 * answer, exit. Its run time is the floor that `quarnel call` is measured
 * against.
 *
 *   floor_client SOCKET_PATH
 *
 * Exits 0 when a non-empty answer came back, 1 otherwise. */
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2 || strlen(argv[1]) >= sizeof(((struct sockaddr_un*)0)->sun_path)) {
        fprintf(stderr, "usage: floor_client SOCKET_PATH\n");
        return 2;
    }
    struct sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, argv[1]);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (const struct sockaddr*)&address, sizeof(address)) != 0) return 1;
    /* About the size of a small request frame. */
    static const char request[32] = "ping";
    char answer[64];
    if (write(fd, request, sizeof(request)) != (ssize_t)sizeof(request)) return 1;
    const ssize_t got = read(fd, answer, sizeof(answer));
    close(fd);
    return got > 0 ? 0 : 1;
}
