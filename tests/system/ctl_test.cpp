// SPDX-License-Identifier: Apache-2.0
// quarnelctl against a private registry, next to it and over an exec:
// bridge: list and status of the demo services (text, and JSON read back
// with a JSON parser), wait for a name registered later and its timeout,
// watch through a registration and a removal; describe and call by name,
// and services without a valid description. Then the registry's bound on
// a watcher that never reads, and the library's waitForService() and
// ServiceHost::watchNames().
#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <unistd.h>

#include "platform/wire/name_events.h"
#include "platform/ipc.h"
#include "platform/name_watch.h"
#include "registryd/registry.h"
#include "tests/support/system_fixture.h"

namespace quarnel::testing {
namespace {

using std::chrono::milliseconds;
using Json = nlohmann::json;

// With exceptions off, malformed text yields a discarded value instead of a throw, so a bad line
// fails the comparisons that follow rather than aborting the test.
Json parse(const std::string& text) { return Json::parse(text, nullptr, /*allow_exceptions=*/false); }

// The bool parameter runs each test twice, once against the registry socket directly and once
// through the exec: bridge (see the instantiation at the end of the suite).
class CtlTest : public SystemTest, public ::testing::WithParamInterface<bool> {
protected:
    bool bridged() const { return GetParam(); }

    // Every quarnelctl run, and the completion helper run with these same options, finds the
    // registry through QUARNEL_REGISTRY: either the socket path itself, or "exec:" followed by the
    // bridge binary and that path as its argument.
    SpawnOptions ctlOptions() const {
        SpawnOptions options;
        options.environment["QUARNEL_REGISTRY"] =
            bridged() ? "exec:" + std::string(Binaries::bridge()) + " " + registryPath() : registryPath();
        return options;
    }

    // args is taken by value, so putting the program path in front does not change the caller's
    // vector.
    RunResult ctl(std::vector<std::string> args) {
        args.insert(args.begin(), QUARNEL_CTL);
        return run(args, ctlOptions());
    }

    // Starts quarnelctl in the background, its output going to `name`.out.
    void spawnCtl(ChildProcess* child, const std::string& name, std::vector<std::string> args) {
        // Output goes to files under folder() rather than to pipes, so a test can poll them with
        // readFile while the child is still running.
        args.insert(args.begin(), QUARNEL_CTL);
        SpawnOptions options = ctlOptions();
        options.stdoutPath = folder() + "/" + name + ".out";
        options.stderrPath = folder() + "/" + name + ".err";
        ASSERT_TRUE(child->spawn(args, options));
    }
};

TEST_P(CtlTest, ListAndStatusShowTheDemoServices) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startDemoServices());
    const std::string pid = std::to_string(demo_.pid());
    const std::string uid = std::to_string(getuid());

    const RunResult list = ctl({"list", "--json"});
    ASSERT_EQ(list.status, 0) << list.err;
    const Json services = parse(list.out);
    ASSERT_TRUE(services.is_array()) << list.out;
    ASSERT_EQ(services.size(), 3u);
    // Index 0 is counter and index 2 is kv, so the listing comes in name order (counter, echo,
    // kv); kv's entry is compared whole, including its pid and uid.
    EXPECT_EQ(services[2], Json({{"name", "kv"},
                                 {"interface", "quarnel.demo.IKeyValue"},
                                 {"pid", demo_.pid()},
                                 {"uid", getuid()},
                                 {"described", true}}));
    EXPECT_EQ(services[0]["name"], "counter");
    // echo registers without an interface description, so it shows as false, not null.
    EXPECT_EQ(services[1]["described"], false);  // echo
    const RunResult text = ctl({"list"});
    // Pads the pid to six characters so the following column starts at a fixed place; for pid
    // "4321" this adds two spaces, and a pid of six or more digits gets none.
    const std::string pidColumn = pid + std::string(pid.size() < 6 ? 6 - pid.size() : 0, ' ');
    EXPECT_NE(text.out.find("\nkv       quarnel.demo.IKeyValue  " + pidColumn + "  " + uid), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("  yes\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\n\n3 services listed.\n"), std::string::npos) << text.out;

    const RunResult status = ctl({"status", "echo", "--json"});
    ASSERT_EQ(status.status, 0) << status.err;
    const Json echo = parse(status.out);
    EXPECT_EQ(echo["interface"], "quarnel.demo.IEcho");
    EXPECT_EQ(echo["pid"], demo_.pid());
    // The JSON endpoint is relative: only folder() plus "/" plus it matches the address the
    // fixture recorded for echo.
    EXPECT_EQ(echo["handle"], 1);
    EXPECT_EQ(folder() + "/" + echo["endpoint"].get<std::string>(), endpointOf("echo").address);
    const RunResult statusText = ctl({"status", "echo"});
    EXPECT_NE(statusText.out.find("\n      PID: " + pid + "\n      UID: " + uid + "\n"),
              std::string::npos)
        << statusText.out;
    EXPECT_NE(statusText.out.find("\n     Hash: none\n"), std::string::npos) << statusText.out;

    // An unregistered name exits with 4 and writes only to stderr.
    const RunResult missing = ctl({"status", "nosuch"});
    EXPECT_EQ(missing.status, 4);
    EXPECT_EQ(missing.err, "quarnelctl: no service nosuch is registered\n");
    EXPECT_EQ(missing.out, "");
}

TEST_P(CtlTest, WaitReturnsOnceEveryNameIsRegisteredAndFailsOnTimeout) {
    ASSERT_TRUE(startRegistry());
    ChildProcess waiter;
    // The waiter starts before either name exists, so it can only succeed by seeing both later
    // registrations within its 60-second limit.
    spawnCtl(&waiter, "wait", {"wait", "--timeout", "60", "late", "later"});
    ASSERT_TRUE(startServices({"late=echo"}));
    ASSERT_TRUE(startServices({"later=echo"}));
    // On failure, the waiter's stderr is shown to explain why.
    EXPECT_EQ(waiter.wait(std::chrono::seconds(30)), 0) << readFile(folder() + "/wait.err");

    // The "--timeout=0.2" form is accepted too; "late" is already registered, so only "never" is
    // outstanding, giving "1 of 2" and exit status 3.
    const RunResult timedOut = ctl({"wait", "--timeout=0.2", "late", "never"});
    EXPECT_EQ(timedOut.status, 3);
    EXPECT_EQ(timedOut.err, "quarnelctl: timed out waiting for 1 of 2 names\n");
}

TEST_P(CtlTest, WatchPrintsARegistrationAndARemoval) {
    ASSERT_TRUE(startRegistry());
    ChildProcess watcher;
    spawnCtl(&watcher, "watch", {"watch", "--json"});
    const std::string out = folder() + "/watch.out";
    // Nothing says when the watch is on: a service comes and goes until the
    // watcher has seen one whole visit, its registration and its removal.
    auto eventsOf = [&](pid_t pid) {
        std::vector<std::string> events;
        // Parses each complete line of watch.out as one JSON event; a trailing line without its
        // newline is skipped until it is finished.
        const std::string lines = readFile(out);
        for (size_t start = 0, end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1) {
            const Json event = parse(lines.substr(start, end - start));
            EXPECT_TRUE(event.is_object()) << lines;
            // Events are filtered by pid, so those of services from earlier attempts never count
            // toward the current one.
            if (event.is_object() && event["pid"] == pid) {
                EXPECT_EQ(event["name"], "visitor");
                EXPECT_EQ(event["uid"], getuid());
                events.push_back(event["event"].get<std::string>());
            }
        }
        return events;
    };
    const std::vector<std::string> visit = {"registered", "removed"};
    ChildProcess* service = nullptr;
    // Each attempt starts a fresh service and stops it, then allows 500 ms for its two events; if
    // the watch was not yet on, fewer events arrive and the outer loop tries again with a new pid.
    ASSERT_TRUE(eventually([&] {
        if (!startServices({"visitor=echo"}, &service)) return false;
        const pid_t pid = service->pid();
        stopServices();
        return eventually([&] { return eventsOf(pid).size() == 2; }, milliseconds(500)) &&
               eventsOf(pid) == visit;
    }));
    watcher.stop();
}

TEST_P(CtlTest, DescribeAndCallTheDemoServicesByName) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startDemoServices());
    const RunResult text = ctl({"describe", "kv"});
    ASSERT_EQ(text.status, 0) << text.err;
    // The text form numbers each method and shows bounded string types; put appears with code 2.
    EXPECT_NE(text.out.find("\n    2: put(key: string<64>, value: string<1024>) -> (entries: i32);\n"),
              std::string::npos)
        << text.out;
    const Json described = parse(ctl({"describe", "kv", "--json"}).out);
    EXPECT_EQ(described["interface"], "quarnel.demo.IKeyValue");
    // methods[1] is put, whose second parameter is value; doc is an empty array when the method
    // has no documentation.
    EXPECT_EQ(described["methods"][1]["parameters"][1], Json({{"name", "value"}, {"type", "string<1024>"}, {"doc", Json::array()}}));
    // The hash reported by status matches the one in the description.
    EXPECT_EQ(parse(ctl({"status", "kv", "--json"}).out)["hash"], described["hash"]);
    // What the completion offers after `call kv put`.
    EXPECT_EQ(run({QUARNEL_NAMES, "--service", "kv", "--method", "put"}, ctlOptions()).out, "key\nvalue\n");
    // A value set by name reads back by code.
    const RunResult put = ctl({"call", "kv", "put", "key=colour", "value=blue \xc3\xa9"});
    ASSERT_EQ(put.status, 0) << put.err;
    EXPECT_EQ(put.out, "entries=1\n");
    // Raw call by transaction code 1 with one s16 argument, which reaches the same method as get
    // by name.
    EXPECT_NE(quarnel({"call", "kv", "1", "s16", "colour"}).out.find("{ s16 \"blue \\u00e9\" }"), std::string::npos);
    EXPECT_EQ(ctl({"call", "kv", "get", "key=colour"}).out, "value=\"blue \\u00e9\"\n");
    // The arguments as JSON on standard input, the results as JSON.
    const RunResult piped = run({"/bin/sh", "-c", "printf '{\"key\": \"colour\"}' | \"$0\" call kv get --args - --json",
                                 QUARNEL_CTL},
                                ctlOptions());
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(parse(piped.out), Json({{"value", "blue \xc3\xa9"}}));

    // 2147483648 is one above the i32 maximum, so it is refused with usage status 2.
    const RunResult range = ctl({"call", "counter", "add", "delta=2147483648"});
    EXPECT_EQ(range.status, 2);
    EXPECT_EQ(range.err, "quarnelctl: add: delta: 2147483648 is out of the range of i32 (-2147483648 to 2147483647)\n");
    // A parameter given twice in --args is refused, and nothing is sent.
    const RunResult twice = ctl({"call", "counter", "add", "--args", R"({"delta": 1, "delta": 5})"});
    EXPECT_EQ(twice.status, 2);
    EXPECT_EQ(twice.err, "quarnelctl: --args: the key \"delta\" is given twice in one object\n");
    // counter still reads 0, so neither refused add reached the service.
    EXPECT_EQ(ctl({"call", "counter", "get"}).out, "value=0\n");
    const RunResult missing = ctl({"call", "kv", "get", "key=nosuch"});
    // A service error from the call exits with 5, prints nothing on stdout, and names the status
    // with its number.
    EXPECT_EQ(missing.status, 5);
    EXPECT_EQ(missing.err, "quarnelctl: get: not found (-2)\n");
    EXPECT_EQ(missing.out, "");
}

TEST_P(CtlTest, CallFollowsTheCallsItsListenerReceives) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startServices({"callbacks=callbacks"}));
    // describe shows the callback interface.
    EXPECT_NE(ctl({"describe", "callbacks"}).out.find("    callback quarnel.test.IHearer {\n"), std::string::npos);
    const Json described = parse(ctl({"describe", "callbacks", "--json"}).out);
    EXPECT_EQ(described["callbacks"][0]["name"], "quarnel.test.IHearer");
    EXPECT_EQ(described["callbacks"][0]["methods"][1]["name"], "told");
    // The method's results first, then the listener's calls, until the
    // count.
    RunResult followed = ctl({"call", "callbacks", "repeat", "word=hi", "times=3", "--follow", "--count", "2"});
    EXPECT_EQ(followed.status, 0) << followed.err;
    EXPECT_EQ(followed.out, "accepted=true\ntold word=\"hi\" time=1\ntold word=\"hi\" time=2\n");
    // "--count=1" is the same option in its equals form; --json prints one object per line, the
    // results first and then each listener call.
    followed = ctl({"call", "callbacks", "repeat", "word=a", "times=1", "--follow", "--count=1", "--json"});
    EXPECT_EQ(followed.out,
              "{\"accepted\":true}\n{\"method\":\"told\",\"arguments\":{\"word\":\"a\",\"time\":1}}\n");
    // Until the deadline, when fewer calls come.
    followed = ctl({"call", "callbacks", "repeat", "word=b", "times=1", "--follow", "--timeout", "0.5"});
    EXPECT_EQ(followed.status, 0) << followed.err;
    EXPECT_EQ(followed.out, "accepted=true\ntold word=\"b\" time=1\n");
    // Until interrupted, which ends it with success.
    ChildProcess follower;
    spawnCtl(&follower, "follow", {"call", "callbacks", "repeat", "word=c", "times=1", "--follow"});
    EXPECT_TRUE(eventually([&] { return readFile(folder() + "/follow.out").find("time=1\n") != std::string::npos; }));
    // SIGINT ends an open-ended follow, and the process exits with success.
    follower.signal(SIGINT);
    EXPECT_EQ(follower.wait(std::chrono::seconds(30)), 0) << readFile(folder() + "/follow.err");
    // A listener method with results gets the documented failure.
    followed = ctl({"call", "callbacks", "tell", "word=x", "--follow"});
    EXPECT_EQ(followed.status, 5);
    EXPECT_EQ(followed.err, "quarnelctl: tell: unknown transaction code (-95): quarnelctl's listener gives no results\n");
    // An object result prints as quarnel prints it.
    EXPECT_EQ(ctl({"call", "callbacks", "make"}).out, "hearer=object #1\n");
    EXPECT_EQ(ctl({"call", "callbacks", "make", "--json"}).out, "{\"hearer\":\"object #1\"}\n");
    // Without --follow nothing is sent.
    followed = ctl({"call", "callbacks", "repeat", "word=b", "times=1"});
    EXPECT_EQ(followed.status, 2);
    EXPECT_EQ(followed.err,
              "quarnelctl: repeat: hearer: is an object (object<quarnel.test.IHearer>): give --follow to pass one of "
              "quarnelctl's own\n");
}

TEST_P(CtlTest, ServicesWithoutAValidDescriptionAreToldApart) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startServices({"echo=echo", "strict=strict", "forged=forged"}));
    // Answers the interface query, then stalls every other call.
    ASSERT_TRUE(startServices({"--raw", "stalls=stall"}));
    const RunResult none = ctl({"describe", "echo"});
    // Exit status 6 marks a service that has no description, for both describe and call.
    EXPECT_EQ(none.status, 6);
    EXPECT_EQ(none.err, "quarnelctl: echo has no interface description\n");
    const RunResult call = ctl({"call", "echo", "get"});
    EXPECT_EQ(call.status, 6);
    EXPECT_EQ(call.err, "quarnelctl: echo has no interface description; call it by transaction code: "
                        "quarnel call echo CODE [ARGUMENTS]\n");
    const RunResult forged = ctl({"describe", "forged"});
    // A description that fails validation gives status 1, which is distinct from status 6 for a
    // service that has no description.
    EXPECT_EQ(forged.status, 1);
    EXPECT_EQ(forged.err,
              "quarnelctl: forged sent no valid description (not two strings, a text with an unpaired surrogate, or "
              "a hash that is not its text's)\n");
    // A service error is named from the description.
    const RunResult refused = ctl({"call", "strict", "refuse"});
    EXPECT_EQ(refused.status, 5);
    EXPECT_EQ(refused.err, "quarnelctl: refuse: DENIED (service error 3): not today\n");
    // A method with an object result is called too.
    const RunResult object = ctl({"call", "strict", "open"});
    EXPECT_EQ(object.status, 5);
    EXPECT_EQ(object.err, "quarnelctl: open: DENIED (service error 3): not today\n");

    // list tells them apart, a service that never answers within one
    // deadline.
    SpawnOptions options = ctlOptions();
    // Bounds each description query to one second, so the stalling service cannot hold up list.
    options.environment["QUARNEL_CALL_TIMEOUT_MS"] = "1000";
    const RunResult list = run({QUARNEL_CTL, "list", "--json"}, options);
    ASSERT_EQ(list.status, 0) << list.err;
    std::map<std::string, Json> described;
    // Keyed by name, so the check does not depend on order: true for described, false for no
    // description, null for invalid or unanswered.
    for (const Json& entry : parse(list.out)) described[entry["name"]] = entry["described"];
    EXPECT_EQ(described, (std::map<std::string, Json>{
                             {"echo", false}, {"strict", true}, {"forged", nullptr}, {"stalls", nullptr}}));
}

// The user's watches all taken: list falls back to LIST and LOOKUP, and
// status needs no watch at all.
TEST_P(CtlTest, ListAndStatusNeedNoWatchSlot) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startDemoServices());
    Bytes body;
    wire::encodeWatchRequest(&body, 0);
    std::vector<std::unique_ptr<RawPeer>> watches;
    // Opens as many watches as the per-uid limit allows, each waiting for an OK reply, so every
    // slot for this uid is taken; the vector keeps them open until the test ends.
    for (size_t i = 0; i < RegistryLimits{}.maxWatchersPerUid; ++i) {
        watches.push_back(std::make_unique<RawPeer>(registryPath()));
        ASSERT_TRUE(watches.back()->send(frame(wire::FrameType::Watch, 1, body)));
        wire::FrameHeader header;
        Bytes reply;
        ASSERT_EQ(watches.back()->readFrame(milliseconds(5000), &header, &reply), OK);
        ASSERT_EQ(replyStatus(reply), OK);
    }
    const RunResult list = ctl({"list", "--json"});
    ASSERT_EQ(list.status, 0) << list.err;
    const Json services = parse(list.out);
    ASSERT_EQ(services.size(), 3u) << list.out;
    EXPECT_EQ(services[2]["name"], "kv");
    EXPECT_EQ(services[2]["pid"], demo_.pid());
    const RunResult status = ctl({"status", "kv", "--json"});
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(parse(status.out)["interface"], "quarnel.demo.IKeyValue");
    // A missing name still exits with 4 while the slots are taken.
    EXPECT_EQ(ctl({"status", "nothing"}).status, 4);
}

// An interface name of half a megabyte is not kept for the listing: it
// shows as none, and the JSON stays whole.
TEST_P(CtlTest, ListKeepsNoInterfaceNameOverItsBound) {
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startServices({"echo=echo", "huge=hugename"}));
    const RunResult list = ctl({"list", "--json"});
    ASSERT_EQ(list.status, 0) << list.err;
    const Json services = parse(list.out);
    // The substr calls bound the failure message, since the output could carry the half-megabyte
    // name.
    ASSERT_TRUE(services.is_array()) << list.out.substr(0, 200);
    ASSERT_EQ(services.size(), 2u);
    EXPECT_EQ(services[0]["interface"], "quarnel.test.IEcho");
    EXPECT_EQ(services[1]["interface"], nullptr);
    const RunResult text = ctl({"list"});
    // The oversized interface shows as "-" in the text column.
    EXPECT_NE(text.out.find("\nhuge  -          "), std::string::npos) << text.out.substr(0, 400);
    // Staying under 1024 bytes shows the long name is not printed anywhere.
    EXPECT_LT(text.out.size(), 1024u);
}

// Names the two instances "exec" for true and "socket" for false.
INSTANTIATE_TEST_SUITE_P(NextToTheRegistryAndOverExec, CtlTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "exec" : "socket";
                         });

class NameWatchTest : public SystemTest {};

// A service that registers many long names, so that its events outgrow
// any socket buffer.
class Nothing final : public LocalObject {
public:
    Nothing() : LocalObject(String16("test.INothing")) {}
    status_t onTransact(uint32_t, const Parcel&, Parcel*, const CallerInfo&) override {
        return ERR_UNKNOWN_CODE;
    }
};

TEST_F(NameWatchTest, AWatcherThatNeverReadsIsDroppedAtTheBound) {
    ASSERT_TRUE(startRegistry());
    RawPeer watcher(registryPath());
    Bytes body, frame;
    wire::encodeWatchRequest(&body, 0);
    // The watch uses frame id 5, which the decoder below must be given to match.
    ASSERT_EQ(wire::encodeFrame(&frame, wire::FrameType::Watch, 5, body.data(), body.size()), OK);
    ASSERT_TRUE(watcher.send(frame));
    wire::FrameHeader header;
    Bytes reply;
    ASSERT_EQ(watcher.readFrame(std::chrono::seconds(5), &header, &reply), OK);
    ASSERT_EQ(header.type, wire::FrameType::Reply);

    ServiceHost host;
    ASSERT_EQ(host.start(registryPath()), OK);
    const sp<Nothing> object = sp<Nothing>::make();
    // 250 'n' characters plus the index gives each of the 1500 names a distinct value.
    const std::string longName(250, 'n');
    constexpr int kNames = 1500;  // about 800 KiB of events
    for (int i = 0; i < kNames; ++i) {
        ASSERT_EQ(host.addService(String16((longName + std::to_string(i)).c_str()), object), OK);
    }
    // Others are served meanwhile.
    EXPECT_EQ(quarnel({"check", "n"}).status, 0);

    // The watcher reads at last: the events up to its bound, then Dropped
    // and the end of the stream.
    wire::WatchDecoder decoder(5);
    Bytes stream;
    // The real reply was already consumed above, so an equivalent OK reply for id 5 is fed first,
    // giving the decoder the stream from its start.
    ASSERT_EQ(wire::encodeReply(&stream, 5, OK, nullptr, 0), OK);
    ASSERT_EQ(decoder.feed(stream.data(), stream.size()), OK);
    int registered = 0;
    for (;;) {
        const status_t status = watcher.readFrame(std::chrono::seconds(5), &header, &reply);
        // ERR_DEAD_OBJECT means the registry closed the connection, which ends the stream.
        if (status == ERR_DEAD_OBJECT) break;
        ASSERT_EQ(status, OK);
        Bytes whole;
        // readFrame hands back header and body separately, but the decoder takes raw frame bytes,
        // so each frame is re-encoded before feeding.
        ASSERT_EQ(wire::encodeFrame(&whole, header.type, header.id, reply.data(), reply.size()), OK);
        ASSERT_EQ(decoder.feed(whole.data(), whole.size()), OK);
        while (decoder.hasEvent()) {
            if (decoder.takeEvent().kind == NameEvent::Kind::Registered) ++registered;
        }
    }
    // The registry marked the stream dropped: some registrations arrived, but fewer than all 1500.
    EXPECT_TRUE(decoder.dropped());
    EXPECT_GT(registered, 0);
    EXPECT_LT(registered, kNames);
}

TEST_F(NameWatchTest, WaitForServiceAndAHostsWatchSeeAPeerComeBack) {
    ASSERT_TRUE(startRegistry());
    // waitForService finds the registry through this variable.
    setenv("QUARNEL_REGISTRY", registryPath().c_str(), 1);
    // No peer exists yet, so a 100 ms wait times out.
    EXPECT_EQ(waitForService(String16("peer"), Clock::now() + milliseconds(100)), ERR_TIMED_OUT);

    ServiceHost host;
    ASSERT_EQ(host.start(registryPath()), OK);
    std::vector<std::string> seen;
    uint64_t watch = 0;
    // The peer starts once the watch knows the table, and again after it
    // went; the host stops at its second registration.
    ASSERT_EQ(host.watchNames(
                  true,
                  [&](const NameEvent& event) {
                      seen.push_back(std::string(nameEventKindName(event.kind)) + " " +
                                     event.name.toUtf8());
                      if (event.kind == NameEvent::Kind::Synced) {
                          EXPECT_TRUE(startServices({"peer=echo"}));
                      } else if (event.kind == NameEvent::Kind::Registered && seen.size() == 2) {
                          stopServices();
                      } else if (event.kind == NameEvent::Kind::Removed) {
                          EXPECT_TRUE(startServices({"peer=echo"}));
                      } else {
                          host.requestStop();
                      }
                  },
                  [&](status_t why) { ADD_FAILURE() << statusToString(why); },
                  &watch),
              OK);
    // run blocks until requestStop is called from the callback.
    ASSERT_EQ(host.run(), OK);
    EXPECT_EQ(seen, (std::vector<std::string>{"synced ", "registered peer", "removed peer",
                                              "registered peer"}));
    // The restarted peer is still registered after the host stops, so the wait succeeds.
    EXPECT_EQ(waitForService(String16("peer"), Clock::now() + std::chrono::seconds(10)), OK);
    // Clears the variable so it does not reach later tests in this process.
    unsetenv("QUARNEL_REGISTRY");
}

}  // namespace
}  // namespace quarnel::testing
