// SPDX-License-Identifier: Apache-2.0
// The commands on the registry's names: list, status, wait, watch. They
// learn the names through a name watch (NameWatch), so that a listing is
// one consistent picture of the table and waiting needs no polling; a
// listing the registry refuses a watch for is made with LIST instead, and
// status looks its one name up.
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

#include "ctl/ctl.h"
#include "ctl/json.h"
#include "idl/interface.h"
#include "platform/ipc.h"
#include "platform/name_watch.h"
#include "platform/objects/remote_registry.h"
#include "platform/quoting.h"

namespace quarnel::ctl {
namespace {

using Clock = std::chrono::steady_clock;

// Services asked for their interface names at once.
constexpr size_t kInterfaceWindow = 128;
// Services asked for their descriptions at once: at most this many replies
// of up to 1 MiB each are held.
constexpr size_t kDescriptionWindow = 8;
// What list keeps of each service's interface name, in UTF-16 units: a
// longer one (a parcel may hold a 1 MiB string) is shown as none, so that
// what a listing holds grows with the registry's names, not with what the
// services answer.
constexpr size_t kMaxListedInterfaceUnits = 256;

// An endpoint's name, its bytes outside printable ASCII as \xHH.
std::string printableBytes(const std::string& bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            out += c;
        } else {
            out += byte == '\\' ? "\\\\" : "\\x";
            if (byte != '\\') appendHex(&out, byte, 2);
        }
    }
    return out;
}

int reachFailure(Invocation& invocation, status_t status) {
    complain(invocation, std::string("cannot watch the registry's names: ") + statusToString(status));
    return kExitFailure;
}

// An entry as the registry's LOOKUP gives it.
NameEvent entryOf(const String16& name, wire::EndpointRef ref) {
    NameEvent entry;
    entry.kind = NameEvent::Kind::Present;
    entry.name = name;
    entry.handle = ref.handle;
    entry.pid = ref.pid;
    entry.uid = ref.uid;
    entry.endpoint = std::move(ref.address);
    return entry;
}

// The process's registry client, which speaks LIST and LOOKUP.
sp<RemoteRegistry> registryClient() {
    return sp_dynamic_cast<RemoteRegistry>(defaultServiceManager());
}

// The registry's table by LIST, and a LOOKUP of each name: for when the
// registry has no watch to spare (it keeps only so many per user, and for
// users other than root and its own). Names removed between the two are
// left out; the picture is not of one moment, as a watch's is.
status_t listedNames(std::vector<NameEvent>* entries) {
    const sp<RemoteRegistry> registry = registryClient();
    if (!registry) return ERR_UNREACHABLE;
    Vector<String16> names;
    if (status_t status = registry->fetchServiceNames(&names); status != OK) return status;
    for (const String16& name : names) {
        wire::EndpointRef ref;
        const status_t status = registry->lookupEndpoint(name, &ref);
        if (status == ERR_NOT_FOUND) continue;
        if (status != OK) return status;
        entries->push_back(entryOf(name, std::move(ref)));
    }
    return OK;
}

// The registry's table now: the Present events of a new watch, up to
// Synced, or the listing when the registry refuses the watch.
status_t currentNames(std::vector<NameEvent>* entries) {
    std::unique_ptr<NameWatch> watch;
    if (status_t status = NameWatch::open(/*currentNames=*/true, &watch); status != OK) {
        return status == ERR_LIMIT ? listedNames(entries) : status;
    }
    for (;;) {
        NameEvent event;
        if (status_t status = watch->next(Clock::now() + callTimeout(), &event); status != OK) {
            return status;
        }
        if (event.kind == NameEvent::Kind::Synced) return OK;
        if (event.kind == NameEvent::Kind::Dropped) return ERR_LIMIT;
        // Changes during the listing, to names already sent, keep the
        // picture whole.
        if (event.kind == NameEvent::Kind::Removed) {
            std::erase_if(*entries, [&](const NameEvent& entry) { return entry.name == event.name; });
        } else {
            entries->push_back(std::move(event));
        }
    }
}

// What a service says of its description: none (it has none), its hash,
// or unknown (no valid answer within the deadline).
struct DescriptionState {
    enum class Kind { Unknown, None, Described } kind = Kind::Unknown;
    std::string hash;
};

// What list and status show of each service besides the registry's entry.
struct ServiceFacts {
    // Empty where the service gave none.
    String16 interface;
    DescriptionState description;
};

// Asks the services `asked` (indexes into `entries` and `objects`) for
// their descriptions, at most kDescriptionWindow at a time: a reply may be
// 1 MiB, and only the hashes are kept. Once one object of a process gave
// no answer within the deadline, the others of that process are not
// asked: a process that hangs costs one deadline, not one per window.
void readDescriptions(const std::vector<NameEvent>& entries, const std::vector<sp<IBinder>>& objects,
                      const std::vector<size_t>& asked, std::vector<ServiceFacts>* facts) {
    std::set<pid_t> silent;
    for (size_t next = 0; next < asked.size();) {
        std::vector<size_t> window;
        Vector<sp<IBinder>> targets;
        while (next < asked.size() && window.size() < kDescriptionWindow) {
            const size_t i = asked[next++];
            if (silent.count(entries[i].pid) != 0) continue;
            window.push_back(i);
            targets.add(objects[i]);
        }
        Vector<Parcel> replies;
        invokeEach(targets, DESCRIPTION_CODE, Parcel(), &replies);
        for (size_t k = 0; k < replies.size(); ++k) {
            DescriptionState& state = (*facts)[window[k]].description;
            idl::Description description;
            const status_t status = idl::readDescriptionReply(replies[k], &description);
            if (status == OK) {
                state.kind = DescriptionState::Kind::Described;
                state.hash = std::move(description.hash);
            } else if (status == ERR_UNKNOWN_CODE) {
                state.kind = DescriptionState::Kind::None;
            } else if (status == ERR_TIMED_OUT) {
                silent.insert(entries[window[k]].pid);
            }
        }
    }
}

// The interface names the services of `entries` report (empty where one
// gave none), and whether they describe themselves. Only the services that
// answered the interface query are asked for a description, so that a
// hung one costs one deadline, not two.
status_t serviceFacts(const std::vector<NameEvent>& entries, std::vector<ServiceFacts>* facts,
                      size_t maxInterfaceUnits = SIZE_MAX) {
    const sp<ServiceRegistry> manager = defaultServiceManager();
    if (!manager) return ERR_UNREACHABLE;
    facts->resize(entries.size());
    std::vector<sp<IBinder>> objects(entries.size());
    std::vector<size_t> answered;
    for (size_t first = 0; first < entries.size(); first += kInterfaceWindow) {
        Vector<String16> names;
        for (size_t i = first; i < entries.size() && i < first + kInterfaceWindow; ++i) {
            names.add(entries[i].name);
        }
        Vector<sp<IBinder>> found;
        if (status_t status = manager->findServices(names, &found); status != OK) return status;
        Vector<Parcel> replies;
        invokeEach(found, INTERFACE_QUERY_CODE, Parcel(), &replies);
        for (size_t i = 0; i < replies.size(); ++i) {
            objects[first + i] = found[i];
            if (replies[i].errorState() != OK) continue;
            String16 interface = replies[i].readString16();
            if (interface.size() <= maxInterfaceUnits) (*facts)[first + i].interface = std::move(interface);
            answered.push_back(first + i);
        }
    }
    readDescriptions(entries, objects, answered, facts);
    return OK;
}

nlohmann::ordered_json jsonDescribed(const DescriptionState& state) {
    if (state.kind == DescriptionState::Kind::Unknown) return nullptr;
    return state.kind == DescriptionState::Kind::Described;
}

nlohmann::ordered_json jsonInterface(const String16& interface) {
    return interface.empty() ? nlohmann::ordered_json(nullptr) : jsonString(interface);
}

std::string padded(std::string text, size_t width) {
    text.resize(std::max(width, text.size()), ' ');
    return text;
}

// The entries of `names` by name, and whether each is registered now.
struct Presence {
    std::map<String16, bool> registered;
    size_t missing = 0;

    void set(const String16& name, bool now) {
        auto it = registered.find(name);
        if (it == registered.end() || it->second == now) return;
        it->second = now;
        if (now) {
            --missing;
        } else {
            ++missing;
        }
    }
};

}  // namespace

// Every unit escaped as in a parcel dump, so nothing a peer registers can
// act as a control sequence.
std::string printable(const String16& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) appendEscaped(&out, text[i]);
    return out;
}

int runList(Invocation& invocation) {
    std::vector<NameEvent> entries;
    if (status_t status = currentNames(&entries); status != OK) return reachFailure(invocation, status);
    std::sort(entries.begin(), entries.end(),
              [](const NameEvent& a, const NameEvent& b) { return a.name < b.name; });
    std::vector<ServiceFacts> facts;
    if (status_t status = serviceFacts(entries, &facts, kMaxListedInterfaceUnits); status != OK) {
        complain(invocation, std::string("cannot look the services up: ") + statusToString(status));
        return kExitFailure;
    }
    // Rows are written one at a time, each made as it goes out: the
    // listing holds no second copy of the names.
    if (invocation.json) {
        invocation.out << "[";
        for (size_t i = 0; i < entries.size(); ++i) {
            std::string row = jsonLine({{"name", jsonString(entries[i].name)},
                                        {"interface", jsonInterface(facts[i].interface)},
                                        {"pid", static_cast<int64_t>(entries[i].pid)},
                                        {"uid", static_cast<uint64_t>(entries[i].uid)},
                                        {"described", jsonDescribed(facts[i].description)}});
            row.pop_back();  // its newline
            if (i > 0) invocation.out << ",";
            invocation.out << row;
        }
        invocation.out << "]\n";
        return kExitSuccess;
    }
    const auto interfaceText = [&](size_t i) {
        return facts[i].interface.empty() ? std::string("-") : printable(facts[i].interface);
    };
    size_t nameWidth = 4;
    size_t interfaceWidth = 9;
    size_t uidWidth = 6;
    for (size_t i = 0; i < entries.size(); ++i) {
        uidWidth = std::max(uidWidth, std::to_string(static_cast<unsigned long>(entries[i].uid)).size());
        nameWidth = std::max(nameWidth, printable(entries[i].name).size());
        interfaceWidth = std::max(interfaceWidth, interfaceText(i).size());
    }
    invocation.out << padded("NAME", nameWidth) << "  " << padded("INTERFACE", interfaceWidth)
                   << "  PID     " << padded("UID", uidWidth) << "  DESCRIBED\n";
    for (size_t i = 0; i < entries.size(); ++i) {
        const DescriptionState::Kind described = facts[i].description.kind;
        invocation.out << padded(printable(entries[i].name), nameWidth) << "  "
                       << padded(interfaceText(i), interfaceWidth) << "  "
                       << padded(std::to_string(entries[i].pid), 6) << "  "
                       << padded(std::to_string(static_cast<unsigned long>(entries[i].uid)), uidWidth) << "  "
                       << (described == DescriptionState::Kind::Described ? "yes"
                           : described == DescriptionState::Kind::None    ? "no"
                                                                          : "-")
                       << "\n";
    }
    invocation.out << "\n" << static_cast<unsigned long>(entries.size())
                   << (entries.size() == 1 ? " service listed.\n" : " services listed.\n");
    return kExitSuccess;
}

int runStatus(Invocation& invocation) {
    const String16 name(invocation.arguments[0].c_str());
    const sp<RemoteRegistry> registry = registryClient();
    if (!registry) {
        complain(invocation, std::string("cannot reach the registry: ") + statusToString(ERR_UNREACHABLE));
        return kExitFailure;
    }
    wire::EndpointRef ref;
    const status_t looked = registry->lookupEndpoint(name, &ref);
    if (looked == ERR_NOT_FOUND || looked == ERR_BAD_VALUE) {
        complain(invocation, "no service " + printable(name) + " is registered");
        return kExitNotFound;
    }
    if (looked != OK) {
        complain(invocation, std::string("cannot look the service up: ") + statusToString(looked));
        return kExitFailure;
    }
    const NameEvent entry = entryOf(name, std::move(ref));
    std::vector<NameEvent> entries(1, entry);
    std::vector<ServiceFacts> facts;
    if (status_t status = serviceFacts(entries, &facts); status != OK) {
        complain(invocation, std::string("cannot look the service up: ") + statusToString(status));
        return kExitFailure;
    }
    const DescriptionState& description = facts[0].description;
    if (invocation.json) {
        invocation.out << jsonLine({{"name", jsonString(entry.name)},
                                    {"interface", jsonInterface(facts[0].interface)},
                                    {"pid", static_cast<int64_t>(entry.pid)},
                                    {"uid", static_cast<uint64_t>(entry.uid)},
                                    {"handle", entry.handle},
                                    {"endpoint", entry.endpoint},
                                    {"described", jsonDescribed(description)},
                                    {"hash", description.kind == DescriptionState::Kind::Described
                                                 ? nlohmann::ordered_json(description.hash)
                                                 : nlohmann::ordered_json(nullptr)}});
        return kExitSuccess;
    }
    invocation.out << "     Name: " << printable(entry.name) << "\n"
                   << "Interface: " << (facts[0].interface.empty() ? "-" : printable(facts[0].interface)) << "\n"
                   << "      PID: " << static_cast<long>(entry.pid) << "\n"
                   << "      UID: " << static_cast<unsigned long>(entry.uid) << "\n"
                   << "   Handle: " << static_cast<unsigned long>(entry.handle) << "\n"
                   << " Endpoint: " << printableBytes(entry.endpoint) << "\n"
                   << "     Hash: "
                   << (description.kind == DescriptionState::Kind::Described ? description.hash
                       : description.kind == DescriptionState::Kind::None    ? "none"
                                                                             : "-")
                   << "\n";
    return kExitSuccess;
}

int runWait(Invocation& invocation) {
    Presence presence;
    for (const std::string& word : invocation.arguments) {
        const String16 name(word.c_str());
        if (!isValidServiceName(name)) {
            complain(invocation, "invalid service name " + printable(name));
            return kExitUsage;
        }
        if (presence.registered.emplace(name, false).second) ++presence.missing;
    }
    const Clock::time_point deadline =
        invocation.timeout ? Clock::now() + *invocation.timeout : Clock::time_point::max();
    // Watches again after falling behind, from the current names.
    for (;;) {
        std::unique_ptr<NameWatch> watch;
        if (status_t status = NameWatch::open(/*currentNames=*/true, &watch); status != OK) {
            return reachFailure(invocation, status);
        }
        // The current names replace what an earlier watch said.
        for (auto& [name, registered] : presence.registered) presence.set(name, false);
        for (;;) {
            NameEvent event;
            const status_t status = watch->next(deadline, &event);
            if (status == ERR_TIMED_OUT) {
                complain(invocation, "timed out waiting for " +
                                         std::to_string(presence.missing) + " of " +
                                         std::to_string(presence.registered.size()) + " names");
                return kExitTimedOut;
            }
            if (status != OK) {
                complain(invocation, std::string("the registry ended the watch: ") + statusToString(status));
                return kExitFailure;
            }
            if (event.kind == NameEvent::Kind::Dropped) break;
            if (event.kind == NameEvent::Kind::Removed) presence.set(event.name, false);
            if (event.kind == NameEvent::Kind::Present || event.kind == NameEvent::Kind::Registered) {
                presence.set(event.name, true);
            }
            // Every Present event counts only once all have come: a name
            // removed meanwhile is not taken for registered.
            if (presence.missing == 0 && event.kind != NameEvent::Kind::Present) return kExitSuccess;
        }
    }
}

int runWatch(Invocation& invocation) {
    std::unique_ptr<NameWatch> watch;
    if (status_t status = NameWatch::open(/*currentNames=*/false, &watch); status != OK) {
        return reachFailure(invocation, status);
    }
    for (;;) {
        NameEvent event;
        const status_t status = watch->next(Clock::time_point::max(), &event);
        if (status != OK) {
            complain(invocation, std::string("the registry ended the watch: ") + statusToString(status));
            return kExitFailure;
        }
        if (event.kind == NameEvent::Kind::Dropped) {
            complain(invocation, "the registry dropped the watch: events came faster than they were read");
            return kExitFailure;
        }
        if (invocation.json) {
            invocation.out << jsonLine(jsonEvent(event));
        } else {
            invocation.out << nameEventKindName(event.kind) << " " << printable(event.name) << " pid "
                           << static_cast<long>(event.pid) << " uid "
                           << static_cast<unsigned long>(event.uid) << "\n";
        }
        // Each line reaches its reader as it happens.
        invocation.out.flush();
        if (!invocation.out.isOpen()) return kExitFailure;
    }
}

}  // namespace quarnel::ctl
