// SPDX-License-Identifier: Apache-2.0
// quarnelctl: list, inspect, wait for and watch the registry's services.
#include "ctl/ctl.h"

int main(int argc, char** argv) {
    using namespace quarnel;
    // With standard output closed, a socket would take descriptor 1.
    if (!ensureStandardDescriptors()) return ctl::kExitFailure;
    return ctl::runCtl(argc, argv, aout, aerr);
}
