// SPDX-License-Identifier: Apache-2.0
// Where the registry socket is looked for: the environment, the user, and
// the trust put in the folder. Each case runs in a forked child, which may
// change its environment and switch users. The default folders are made
// under a temporary folder of the test's, never in /run or /tmp themselves,
// so what earlier runs or installed packages left there does not matter.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/rendezvous/registry_path.h"
#include "tests/support/process.h"

namespace quarnel::testing {
namespace {

enum class As { Client, Daemon };

// registryLocation(roots) as seen by a child with this environment and uid:
// the path it computed when the folder check passes (for a daemon, after
// prepareRegistryFolder()), "refused PATH" when the folder fails it, and
// "missing PATH" when there is no folder yet.
std::string locationAs(const RegistryRoots& roots, int uid,
                       const std::map<std::string, std::string>& env,
                       const std::vector<std::string>& unset, As as = As::Client) {
    return runInChild([&] {
               for (const std::string& name : unset) unsetenv(name.c_str());
               for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
               if (uid >= 0 && (setgid(static_cast<gid_t>(uid)) != 0 ||
                                setuid(static_cast<uid_t>(uid)) != 0)) {
                   _exit(1);
               }
               const RegistryLocation location = registryLocation(roots);
               const status_t status = as == As::Daemon ? prepareRegistryFolder(location)
                                                        : checkRegistryFolder(location);
               const std::string answer = status == OK                      ? location.path
                                          : status == ERR_PERMISSION_DENIED ? "refused " + location.path
                                          : status == ERR_NOT_FOUND         ? "missing " + location.path
                                                                            : "failed " + location.path;
               (void)!write(STDOUT_FILENO, answer.data(), answer.size());
           })
        .out;
}

mode_t modeOf(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(RegistryLocation, ExplicitPathWinsThenRootThenRuntimeFolderThenTmp) {
    EXPECT_EQ(locationAs({}, -1, {{"QUARNEL_REGISTRY", "/x/y"}}, {}), "/x/y");
    if (geteuid() != 0) GTEST_SKIP() << "the other cases need root to switch users";
    // Stand-ins for /run and /tmp, which the user 65534 can search.
    TempDir base;
    ASSERT_EQ(chmod(base.path().c_str(), 0755), 0);
    const RegistryRoots roots{base.path() + "/run", base.path() + "/tmp"};
    ASSERT_EQ(mkdir(roots.system.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(roots.shared.c_str(), 01777), 0);
    ASSERT_EQ(chmod(roots.shared.c_str(), 01777), 0);

    // Root's folder before registryd first ran: a client finds nothing to
    // trust; registryd makes it, searchable by every user.
    const std::string system = roots.system + "/quarnel/registry";
    EXPECT_EQ(locationAs(roots, -1, {}, {"QUARNEL_REGISTRY"}), "missing " + system);
    EXPECT_EQ(locationAs(roots, -1, {}, {"QUARNEL_REGISTRY"}, As::Daemon), system);
    EXPECT_EQ(modeOf(roots.system + "/quarnel"), 0755u);
    EXPECT_EQ(locationAs(roots, -1, {{"QUARNEL_REGISTRY", ""}}, {}), system);

    // The runtime folder and the registry's folder in it must be the user's.
    const std::string runtime = base.path() + "/runtime";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((runtime + "/quarnel").c_str(), 0700), 0);
    ASSERT_EQ(chown((runtime + "/quarnel").c_str(), 65534, 65534), 0);
    const std::string inRuntime = runtime + "/quarnel/registry";
    EXPECT_EQ(locationAs(roots, 65534, {{"XDG_RUNTIME_DIR", runtime}}, {"QUARNEL_REGISTRY"}),
              "refused " + inRuntime);
    ASSERT_EQ(chown(runtime.c_str(), 65534, 65534), 0);
    EXPECT_EQ(locationAs(roots, 65534, {{"XDG_RUNTIME_DIR", runtime}}, {"QUARNEL_REGISTRY"}),
              inRuntime);

    // A relative runtime folder is no runtime folder: the shared one is
    // used, which does not exist yet.
    const std::string tmp = roots.shared + "/quarnel-65534";
    EXPECT_EQ(locationAs(roots, 65534, {{"XDG_RUNTIME_DIR", "run"}}, {"QUARNEL_REGISTRY"}),
              "missing " + tmp + "/registry");
    // A folder there that someone else made is not trusted, not even by
    // registryd, which leaves it as it is.
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    EXPECT_EQ(locationAs(roots, 65534, {}, {"QUARNEL_REGISTRY", "XDG_RUNTIME_DIR"}),
              "refused " + tmp + "/registry");
    EXPECT_EQ(locationAs(roots, 65534, {}, {"QUARNEL_REGISTRY", "XDG_RUNTIME_DIR"}, As::Daemon),
              "refused " + tmp + "/registry");
    ASSERT_EQ(chown(tmp.c_str(), 65534, 65534), 0);
    EXPECT_EQ(locationAs(roots, 65534, {}, {"QUARNEL_REGISTRY", "XDG_RUNTIME_DIR"}), tmp + "/registry");
    ASSERT_EQ(chmod(tmp.c_str(), 0777), 0);
    EXPECT_EQ(locationAs(roots, 65534, {}, {"QUARNEL_REGISTRY", "XDG_RUNTIME_DIR"}),
              "refused " + tmp + "/registry");
    // registryd makes a user's own folder for that user alone.
    ASSERT_EQ(rmdir(tmp.c_str()), 0);
    EXPECT_EQ(locationAs(roots, 65534, {}, {"QUARNEL_REGISTRY", "XDG_RUNTIME_DIR"}, As::Daemon),
              tmp + "/registry");
    EXPECT_EQ(modeOf(tmp), 0700u);
}

}  // namespace
}  // namespace quarnel::testing
