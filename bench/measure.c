// SPDX-License-Identifier: Apache-2.0
/* measure: runs commands many times, interleaved, and reports for each the
 * median wall time of a whole run (spawn to exit) and its peak resident
 * memory.
 *
 *   measure RUNS WARMUP PLAN
 *
 * PLAN is a file with one command per line: a label, a tab, then the
 * program and its arguments separated by single blanks (no quoting; the
 * benchmark's paths hold no blanks). Words of the form NAME=VALUE before the
 * program are set in its environment. Each round runs every command once, in
 * plan order, so that a drift of the machine's speed during the measurement
 * touches all commands alike. The first WARMUP rounds are not counted.
 * Standard output and error of the commands go to /dev/null; a command that
 * exits with a non-zero status (or by a signal) makes measure fail, since
 * its time would not be the time of the work it stands for.
 *
 * Output, one line per command, tab-separated:
 *   label  median_us  p10_us  p90_us  max_rss_kib
 * where max_rss_kib is the largest peak resident set of any counted run.
 *
 * Written in C with posix_spawn so that the harness adds as little as
 * possible to the few hundred microseconds a short process lives. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { kMaxCommands = 32, kMaxArgs = 64, kMaxLine = 4096, kMaxEnviron = 256 };

struct Command {
    char label[128];
    char line[kMaxLine];
    char* argv[kMaxArgs + 1];
    /* Leading NAME=VALUE words: set in the command's environment. */
    char* env[kMaxArgs + 1];
    int envCount;
    double* times;
    long maxRssKib;
};

static int parseCommand(const char* text, struct Command* command) {
    const char* tab = strchr(text, '\t');
    if (tab == NULL || (size_t)(tab - text) >= sizeof(command->label)) return -1;
    memcpy(command->label, text, (size_t)(tab - text));
    command->label[tab - text] = '\0';
    if (strlen(tab + 1) >= sizeof(command->line)) return -1;
    strcpy(command->line, tab + 1);
    int count = 0;
    command->envCount = 0;
    char* save = NULL;
    for (char* word = strtok_r(command->line, " \n", &save); word != NULL;
         word = strtok_r(NULL, " \n", &save)) {
        if (count == 0 && strchr(word, '=') != NULL) {
            command->env[command->envCount++] = word;
            continue;
        }
        if (count == kMaxArgs) return -1;
        command->argv[count++] = word;
    }
    command->argv[count] = NULL;
    return count > 0 ? 0 : -1;
}

static double nowUs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

/* Runs the command once; its wall time in microseconds goes to *elapsed and
 * its peak RSS to *rssKib. Returns 0 when it exited with status 0. */
static int runOnce(const struct Command* command, double* elapsed, long* rssKib) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    /* The command's own variables first: getenv() takes the first match. */
    char* envp[kMaxArgs + kMaxEnviron + 1];
    int envc = 0;
    for (int i = 0; i < command->envCount; ++i) envp[envc++] = command->env[i];
    for (char** e = environ; *e != NULL && envc < kMaxArgs + kMaxEnviron; ++e) envp[envc++] = *e;
    envp[envc] = NULL;
    pid_t pid = 0;
    const double start = nowUs();
    const int error = posix_spawn(&pid, command->argv[0], &actions, NULL, command->argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        fprintf(stderr, "measure: cannot run %s: %s\n", command->argv[0], strerror(error));
        return -1;
    }
    int status = 0;
    struct rusage usage;
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) return -1;
    }
    *elapsed = nowUs() - start;
    *rssKib = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "measure: %s (%s) failed with status 0x%x\n", command->label,
                command->argv[0], (unsigned)status);
        return -1;
    }
    return 0;
}

static int compareDoubles(const void* a, const void* b) {
    const double x = *(const double*)a;
    const double y = *(const double*)b;
    return (x > y) - (x < y);
}

/* The value at fraction q of the sorted samples (nearest rank). */
static double quantile(const double* sorted, int count, double q) {
    int index = (int)(q * (count - 1) + 0.5);
    return sorted[index];
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: measure RUNS WARMUP PLAN\n");
        return 2;
    }
    const int runs = atoi(argv[1]);
    const int warmup = atoi(argv[2]);
    if (runs < 1 || warmup < 0) {
        fprintf(stderr, "measure: RUNS must be at least 1 and WARMUP not negative\n");
        return 2;
    }
    FILE* plan = fopen(argv[3], "r");
    if (plan == NULL) {
        fprintf(stderr, "measure: cannot open %s: %s\n", argv[3], strerror(errno));
        return 2;
    }
    static struct Command commands[kMaxCommands];
    int count = 0;
    char text[kMaxLine + 256];
    while (fgets(text, sizeof(text), plan) != NULL) {
        if (text[0] == '\n' || text[0] == '#') continue;
        if (count == kMaxCommands || parseCommand(text, &commands[count]) != 0) {
            fprintf(stderr, "measure: bad plan line: %s", text);
            return 2;
        }
        commands[count].times = calloc((size_t)runs, sizeof(double));
        if (commands[count].times == NULL) return 2;
        ++count;
    }
    fclose(plan);

    for (int round = 0; round < warmup + runs; ++round) {
        for (int i = 0; i < count; ++i) {
            double elapsed = 0;
            long rss = 0;
            if (runOnce(&commands[i], &elapsed, &rss) != 0) return 1;
            if (round < warmup) continue;
            commands[i].times[round - warmup] = elapsed;
            if (rss > commands[i].maxRssKib) commands[i].maxRssKib = rss;
        }
    }
    for (int i = 0; i < count; ++i) {
        qsort(commands[i].times, (size_t)runs, sizeof(double), compareDoubles);
        printf("%s\t%.1f\t%.1f\t%.1f\t%ld\n", commands[i].label,
               quantile(commands[i].times, runs, 0.5), quantile(commands[i].times, runs, 0.1),
               quantile(commands[i].times, runs, 0.9), commands[i].maxRssKib);
        free(commands[i].times);
    }
    return 0;
}
