// SPDX-License-Identifier: Apache-2.0
// ticker-test: runs ticker-service and ticker-watch against a private
// registry daemon and checks what the watcher prints. Prints one "ok" or
// "not ok" line per check; exits 0 when all passed.
//
// Usage: ticker-test PATH-OF-ticker-service PATH-OF-ticker-watch
#include <chrono>
#include <string>
#include <sys/wait.h>

#include <platform/ipc.h>
#include <platform/testing.h>

using namespace quarnel;

namespace {

int failures = 0;

void check(bool passed, const char* what) {
    aout << (passed ? "ok - " : "not ok - ") << what << "\n";
    if (!passed) ++failures;
}

// Whether `text` is `count` lines "tick N", N one more each time.
bool consecutiveTicks(const std::string& text, int count) {
    size_t at = 0;
    long previous = -1;
    for (int i = 0; i < count; ++i) {
        if (text.compare(at, 5, "tick ") != 0) return false;
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) return false;
        const std::string number = text.substr(at + 5, end - at - 5);
        if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        const long tick = std::stol(number);
        if (previous >= 0 && tick != previous + 1) return false;
        previous = tick;
        at = end + 1;
    }
    return at == text.size();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        aerr << "usage: ticker-test PATH-OF-ticker-service PATH-OF-ticker-watch\n";
        return 2;
    }
    TestRegistry registry;
    if (registry.start() != OK || registry.startProgram({argv[1]}) != OK ||
        registry.waitForService(String16("ticker")) != OK) {
        aerr << "ticker-test: cannot run ticker-service against a private registry\n";
        return 1;
    }
    // It exits by itself after its third tick (or, failing, after its own
    // deadline).
    ProgramResult watcher;
    check(registry.runProgram({argv[2], "3"}, &watcher) == OK, "ticker-watch runs to its end");
    check(WIFEXITED(watcher.waitStatus) && WEXITSTATUS(watcher.waitStatus) == 0, "ticker-watch exits 0");
    check(consecutiveTicks(watcher.out, 3), "it prints three consecutive ticks");
    check(watcher.errors.empty(), "and nothing on standard error");

    aout << (failures == 0 ? "all passed\n" : "FAILED\n");
    return failures == 0 ? 0 : 1;
}
