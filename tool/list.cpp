// The list command and the routines it is built from: the interface query
// and the narrowing of UTF-16 names to printable text.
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
    for (size_t i = 0; i < names.size(); ++i) {
        const String16 name = names[i];
        // A name may be gone by now; a null object still gets its line, with
        // empty brackets. A registry gone ends the listing there.
        sp<IBinder> service;
        const status_t found = run.manager->findService(name, &service);
        if (found != OK && found != ERR_NOT_FOUND) {
            reportLostManager(run, found);
            return;
        }
        run.out << static_cast<unsigned long>(i) << "\t" << narrowToAscii(name).c_str() << ": [";
        // Each query may cost a deadline: once nobody reads the output any
        // more (`list | head`), the rest is not asked for. The line begun
        // above is what the stream tries to send as it finds that out.
        if (!run.out.isOpen()) return;
        run.out << narrowToAscii(queryInterfaceName(service)).c_str() << "]\n";
    }
}

}  // namespace quarnel
