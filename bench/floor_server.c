// SPDX-License-Identifier: Apache-2.0
#define _GNU_SOURCE
/* floor_server: the peer of floor_client. Listens on a Unix stream socket and,
 * for each connection in turn, reads one message and writes it back.
 *
 *   floor_server SOCKET_PATH
 *
 * Runs until killed; the benchmark script stops it and removes the socket. */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2 || strlen(argv[1]) >= sizeof(((struct sockaddr_un*)0)->sun_path)) {
        fprintf(stderr, "usage: floor_server SOCKET_PATH\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    struct sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, argv[1]);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || bind(listener, (const struct sockaddr*)&address, sizeof(address)) != 0 ||
        listen(listener, 64) != 0) {
        perror("floor_server");
        return 1;
    }
    for (;;) {
        const int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
        if (fd < 0) continue;
        char message[256];
        const ssize_t got = read(fd, message, sizeof(message));
        if (got > 0) (void)!write(fd, message, (size_t)got);
        close(fd);
    }
}
