// Where the registry socket is looked for: the environment, the user, and
// the trust put in the folder. Each case runs in a forked child, which may
// change its environment and switch users.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/internal/registry_path.h"
#include "tests/support/process.h"

namespace quarnel::testing {
namespace {

// registryLocation() as seen by a child with this environment and uid: the
// path it computed, or "refused PATH" when the folder check fails.
std::string locationAs(int uid, const std::map<std::string, std::string>& env,
                       const std::vector<std::string>& unset) {
    return runInChild([&] {
               for (const std::string& name : unset) unsetenv(name.c_str());
               for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
               if (uid >= 0 && (setgid(static_cast<gid_t>(uid)) != 0 ||
                                setuid(static_cast<uid_t>(uid)) != 0)) {
                   _exit(1);
               }
               const RegistryLocation location = registryLocation();
               const std::string answer = checkRegistryFolder(location) == OK
                                              ? location.path
                                              : "refused " + location.path;
               (void)!write(STDOUT_FILENO, answer.data(), answer.size());
           })
        .out;
}

TEST(RegistryLocation, ExplicitPathWinsThenRootThenRuntimeFolderThenTmp) {
    EXPECT_EQ(locationAs(-1, {{"QUARNEL_REGISTRY", "/x/y"}}, {}), "/x/y");
    if (geteuid() != 0) GTEST_SKIP() << "the other cases need root to switch users";
    // Whether /run/quarnel exists here, and so passes the folder check, is
    // the machine's affair: for root only the path counts.
    const auto pathOf = [](const std::string& answer) {
        return answer.starts_with("refused ") ? answer.substr(8) : answer;
    };
    EXPECT_EQ(pathOf(locationAs(-1, {}, {"QUARNEL_REGISTRY"})), "/run/quarnel/registry");
    EXPECT_EQ(pathOf(locationAs(-1, {{"QUARNEL_REGISTRY", ""}}, {})), "/run/quarnel/registry");
    // The runtime folder and the registry's folder in it must be the user's.
    TempDir runtime;
    ASSERT_EQ(mkdir((runtime.path() + "/quarnel").c_str(), 0700), 0);
    ASSERT_EQ(chown((runtime.path() + "/quarnel").c_str(), 65534, 65534), 0);
    const std::string inRuntime = runtime.path() + "/quarnel/registry";
    EXPECT_EQ(locationAs(65534, {{"XDG_RUNTIME_DIR", runtime.path()}}, {"QUARNEL_REGISTRY"}),
              "refused " + inRuntime);
    ASSERT_EQ(chown(runtime.path().c_str(), 65534, 65534), 0);
    EXPECT_EQ(locationAs(65534, {{"XDG_RUNTIME_DIR", runtime.path()}}, {"QUARNEL_REGISTRY"}),
              inRuntime);
    // A relative runtime folder is no runtime folder.
    const std::string tmp = "/tmp/quarnel-65534";
    struct stat info {};
    if (lstat(tmp.c_str(), &info) == 0) GTEST_SKIP() << tmp << " exists; not touching it";
    EXPECT_EQ(locationAs(65534, {{"XDG_RUNTIME_DIR", "run"}}, {"QUARNEL_REGISTRY"}),
              "refused " + tmp + "/registry");
    // A folder in /tmp that someone else made is not trusted.
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    struct Remove {
        const std::string& path;
        ~Remove() { rmdir(path.c_str()); }
    } remove{tmp};
    EXPECT_EQ(locationAs(65534, {}, {"QUARNEL_REGISTRY", "XDG_RUNTIME_DIR"}),
              "refused " + tmp + "/registry");
    ASSERT_EQ(chown(tmp.c_str(), 65534, 65534), 0);
    EXPECT_EQ(locationAs(65534, {}, {"QUARNEL_REGISTRY", "XDG_RUNTIME_DIR"}), tmp + "/registry");
    ASSERT_EQ(chmod(tmp.c_str(), 0777), 0);
    EXPECT_EQ(locationAs(65534, {}, {"QUARNEL_REGISTRY", "XDG_RUNTIME_DIR"}),
              "refused " + tmp + "/registry");
}

}  // namespace
}  // namespace quarnel::testing
