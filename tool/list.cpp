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
    const Vector<String16> names = run.manager->listServiceNames();
    run.out << "Found " << static_cast<unsigned long>(names.size()) << " services:\n";
    for (size_t i = 0; i < names.size(); ++i) {
        const String16 name = names[i];
        // A name may be gone by now; a null object still gets its line, with
        // empty brackets.
        const sp<IBinder> service = run.manager->lookupService(name);
        run.out << static_cast<unsigned long>(i) << "\t" << narrowToAscii(name).c_str() << ": [";
        run.out << narrowToAscii(queryInterfaceName(service)).c_str() << "]\n";
    }
}

}  // namespace quarnel
