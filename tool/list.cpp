// SPDX-License-Identifier: Apache-2.0
// The list command and the routines it is built from: the interface query
// and the narrowing of UTF-16 names to printable text.
#include <algorithm>

#include "tool/commands.h"

namespace quarnel {

String16 queryInterfaceName(sp<IBinder> object) {
    if (!object) return String16();
    Parcel request;
    Parcel reply;
    if (object->invoke(INTERFACE_QUERY_CODE, request, &reply, 0) != OK) return String16();
    return reply.readString16();
}

String8 narrowToAscii(const String16& text) {
    String8 narrow;
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit == 0) continue;
        if (unit >= 0x20 && unit < 0x7f) {
            narrow.append(static_cast<char>(unit));
        } else {
            narrow.append('?');
        }
    }
    return narrow;
}

Vector<String16> queryInterfaceNames(const Vector<sp<IBinder>>& objects) {
    const Parcel request;
    Vector<Parcel> replies;
    invokeEach(objects, INTERFACE_QUERY_CODE, request, &replies);
    Vector<String16> names;
    names.reserve(objects.size());
    for (const Parcel& reply : replies) {
        names.add(reply.errorState() == OK ? reply.readString16() : String16());
    }
    return names;
}

void runList(RunState& run) {
    // Words after "list" are not used; the cursor still moves past the command.
    ++run.cursor;
    // A registry that cannot give its list is a failure, not an empty list.
    Vector<String16> names;
    if (const status_t listed = run.manager->fetchServiceNames(&names); listed != OK) {
        reportLostManager(run, listed);
        return;
    }
    run.out << "Found " << static_cast<unsigned long>(names.size()) << " services:\n";
    // The names are looked up and their services asked a window at a time,
    // right before the window's lines: the lookups of a window go to the
    // registry together, and its queries to each service process together,
    // which saves two round trips a name. The window starts at one name and
    // doubles, so that a reader who leaves early (`list | head`) costs few
    // questions.
    size_t window = 1;
    for (size_t first = 0; first < names.size(); first += window, window = std::min(2 * window, kListWindow)) {
        // Each window may cost a deadline: once nobody reads the output any
        // more, the rest is not asked for.
        if (!run.out.isOpen()) return;
        Vector<String16> asked;
        for (size_t i = first; i < names.size() && i < first + window; ++i) asked.add(names[i]);
        // A name gone by now is null, and still gets its line with empty
        // brackets. A registry gone ends the listing there.
        Vector<sp<IBinder>> services;
        if (const status_t found = run.manager->findServices(asked, &services); found != OK) {
            reportLostManager(run, found);
            return;
        }
        const Vector<String16> interfaces = queryInterfaceNames(services);
        for (size_t i = 0; i < asked.size(); ++i) {
            run.out << static_cast<unsigned long>(first + i) << "\t" << narrowToAscii(asked[i]).c_str()
                    << ": [" << narrowToAscii(interfaces[i]).c_str() << "]\n";
        }
    }
}

}  // namespace quarnel
