// SPDX-License-Identifier: Apache-2.0
// The compatibility checker: which differences between two versions of an
// interface break callers of the old one (docs/idl.md, "Versioning").
//
// A caller built against the old version must keep working with a service
// built from the new one. Values flow two ways: parameters from the caller
// to the service (the new service must accept all the old caller sends) and
// results back (the old caller, which reads strictly, must accept all the
// new service sends). Names matter where callers use them: methods are
// called by name, so renaming one breaks; parameters, fields and values are
// carried by position and number, so renaming them does not.
//
// An object<I> turns the roles around where it is a parameter: the old
// caller implements I and the new service calls it, so I's methods are
// checked as if the service were their caller (a method added to I breaks,
// one removed does not; I's parameters flow like results). As a result,
// the new service implements I and the old caller calls it, as for the
// interface's own methods.
#include <algorithm>

#include "idl/interface.h"

namespace quarnel::idl {
namespace {

enum class Flow { In, Out };

class Checker {
public:
    Checker(const Interface& before, const Interface& after) : before_(before), after_(after) {}

    std::vector<Change> run() {
        if (before_.name != after_.name) {
            breaking("the interface name changed from " + before_.name + " to " + after_.name);
        }
        methods("", before_.methods, after_.methods, Flow::Out, 0);
        for (const Error& old : before_.errors) {
            const Error* now = after_.findError(old.name);
            if (now != nullptr && now->number != old.number) {
                breaking("error " + old.name + " changed its number from " + std::to_string(old.number) +
                         " to " + std::to_string(now->number));
            }
        }
        std::vector<Change> ordered;
        for (const Change& change : changes_) {
            if (change.breaking) ordered.push_back(change);
        }
        for (const Change& change : changes_) {
            if (!change.breaking) ordered.push_back(change);
        }
        return ordered;
    }

private:
    void breaking(std::string message) { changes_.push_back(Change{true, std::move(message)}); }
    void compatible(std::string message) { changes_.push_back(Change{false, std::move(message)}); }

    static const Method* find(const std::vector<Method>& in, uint32_t code) {
        for (const Method& method : in) {
            if (method.code == code) return &method;
        }
        return nullptr;
    }
    static const Method* find(const std::vector<Method>& in, const std::string& name) {
        for (const Method& method : in) {
            if (method.name == name) return &method;
        }
        return nullptr;
    }

    // The methods of an interface whose caller is on the side `flow`
    // points away from: Out for the interface's own methods (the old
    // caller calls the new service), In for an object the old caller
    // passes (the new service calls it, so what was removed breaks nothing
    // and what was added does).
    void methods(const std::string& prefix, const std::vector<Method>& before, const std::vector<Method>& after,
                 Flow flow, int depth) {
        auto lost = [&](const std::string& message) {
            flow == Flow::Out ? breaking(message) : compatible(message);
        };
        for (const Method& old : before) {
            const Method* byCode = find(after, old.code);
            const Method* byName = find(after, old.name);
            const std::string what = prefix + "method " + old.name + " (" + std::to_string(old.code) + ")";
            if (byCode == nullptr && byName != nullptr) {
                breaking(what + " moved to code " + std::to_string(byName->code));
            } else if (byCode == nullptr) {
                lost(what + " was removed");
            } else {
                if (byCode->name != old.name) breaking(what + " was renamed to " + byCode->name);
                method(what, old, *byCode, flow, depth);
            }
        }
        for (const Method& added : after) {
            if (find(before, added.code) == nullptr && find(before, added.name) == nullptr) {
                const std::string message =
                    prefix + "method " + added.name + " (" + std::to_string(added.code) + ") was added";
                flow == Flow::Out ? compatible(message) : breaking(message);
            }
        }
    }

    static Flow reversed(Flow flow) { return flow == Flow::In ? Flow::Out : Flow::In; }

    void method(const std::string& what, const Method& old, const Method& now, Flow flow, int depth) {
        // For the interface's own methods (Out) parameters flow in and
        // results out; for an object passed in, the other way round.
        fieldList(what + ": parameters", old.params, now.params, reversed(flow), depth);
        fieldList(what + ": results", old.results, now.results, flow, depth);
        for (const std::string& error : now.errors) {
            if (std::find(old.errors.begin(), old.errors.end(), error) == old.errors.end()) {
                compatible(what + " may raise " + error);
            }
        }
    }

    // Fields are compared by position: the wire carries no names.
    void fieldList(const std::string& what, const std::vector<Field>& old, const std::vector<Field>& now,
                   Flow flow, int depth) {
        if (old.size() != now.size()) {
            breaking(what + ": " + std::to_string(old.size()) + " became " + std::to_string(now.size()));
        }
        const size_t common = std::min(old.size(), now.size());
        for (size_t i = 0; i < common; ++i) {
            const std::string field = what + ": " + old[i].name;
            if (old[i].name != now[i].name) compatible(field + " was renamed to " + now[i].name);
            type(field, old[i].type, now[i].type, flow, depth);
        }
    }

    // Whether every value of `narrow` is a value of `wide`, for a bound
    // (0 being none, for strings).
    static bool boundFits(uint32_t narrow, uint32_t wide) {
        if (wide == 0) return true;
        return narrow != 0 && narrow <= wide;
    }

    void type(const std::string& what, const Type& old, const Type& now, Flow flow, int depth) {
        if (old.kind != now.kind) {
            breaking(what + ": type " + typeName(old) + " became " + typeName(now));
            return;
        }
        // What the sender may send must fit what the receiver accepts: the
        // old caller sends parameters, the new service sends results.
        const Type& sent = flow == Flow::In ? old : now;
        const Type& accepted = flow == Flow::In ? now : old;
        switch (old.kind) {
            case TypeKind::Int32:
            case TypeKind::Int64:
            case TypeKind::Bool:
                return;
            case TypeKind::String:
                if (!boundFits(sent.bound, accepted.bound) || (sent.nullable && !accepted.nullable)) {
                    breaking(what + ": type " + typeName(old) + " became " + typeName(now));
                } else if (old.bound != now.bound || old.nullable != now.nullable) {
                    compatible(what + ": type " + typeName(old) + " became " + typeName(now));
                }
                return;
            case TypeKind::List:
                if (sent.bound > accepted.bound) {
                    breaking(what + ": bound " + std::to_string(old.bound) + " became " + std::to_string(now.bound));
                } else if (old.bound != now.bound) {
                    compatible(what + ": bound " + std::to_string(old.bound) + " became " + std::to_string(now.bound));
                }
                if (!old.element.empty() && !now.element.empty() && depth < 16) {
                    type(what + "[]", old.element[0], now.element[0], flow, depth + 1);
                }
                return;
            case TypeKind::Object: {
                if (old.name != now.name) {
                    breaking(what + ": type " + typeName(old) + " became " + typeName(now));
                    return;
                }
                // An interface may take objects of its own kind, so the
                // comparison stops at a depth no description needs.
                const std::vector<Method>* oldMethods = before_.objectMethods(old.name);
                const std::vector<Method>* nowMethods = after_.objectMethods(now.name);
                if (oldMethods != nullptr && nowMethods != nullptr && depth < 4) {
                    methods(what + ": " + old.name + ": ", *oldMethods, *nowMethods,
                            flow == Flow::In ? Flow::In : Flow::Out, depth + 1);
                }
                return;
            }
            case TypeKind::Enum:
                enumeration(what, *before_.findEnum(old.name), *after_.findEnum(now.name), flow);
                return;
            case TypeKind::Record:
                record(what, *before_.findRecord(old.name), *after_.findRecord(now.name), flow, depth);
                return;
        }
    }

    void enumeration(const std::string& what, const Enum& old, const Enum& now, Flow flow) {
        for (const EnumValue& value : old.values) {
            const EnumValue* same = nullptr;
            for (const EnumValue& other : now.values) {
                if (other.value == value.value) same = &other;
            }
            if (same == nullptr) {
                (flow == Flow::In ? breaking(what + ": value " + value.name + " of " + old.name + " was removed")
                                  : compatible(what + ": value " + value.name + " of " + old.name + " was removed"));
            } else if (same->name != value.name) {
                compatible(what + ": value " + value.name + " of " + old.name + " was renamed to " + same->name);
            }
        }
        for (const EnumValue& value : now.values) {
            bool known = false;
            for (const EnumValue& other : old.values) known = known || other.value == value.value;
            if (!known) {
                (flow == Flow::Out ? breaking(what + ": value " + value.name + " was added to " + now.name)
                                   : compatible(what + ": value " + value.name + " was added to " + now.name));
            }
        }
    }

    void record(const std::string& what, const Record& old, const Record& now, Flow flow, int depth) {
        if (old.fields.size() != now.fields.size()) {
            breaking(what + ": record " + old.name + " had " + std::to_string(old.fields.size()) +
                     " fields, now " + std::to_string(now.fields.size()));
        }
        const size_t common = std::min(old.fields.size(), now.fields.size());
        for (size_t i = 0; i < common; ++i) {
            const std::string field = what + "." + old.fields[i].name;
            if (old.fields[i].name != now.fields[i].name) {
                compatible(field + " was renamed to " + now.fields[i].name);
            }
            if (depth < 16) type(field, old.fields[i].type, now.fields[i].type, flow, depth + 1);
        }
    }

    const Interface& before_;
    const Interface& after_;
    std::vector<Change> changes_;
};

}  // namespace

std::vector<Change> compare(const Interface& before, const Interface& after) {
    return Checker(before, after).run();
}

}  // namespace quarnel::idl
