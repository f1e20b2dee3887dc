// SPDX-License-Identifier: Apache-2.0
// Reading a service's description over the wire (docs/idl.md,
// "Descriptions on the wire").
#include "idl/interface.h"
#include "platform/parcel.h"

namespace quarnel::idl {

status_t readDescription(const sp<IBinder>& service, Description* description) {
    if (!service) return ERR_BAD_VALUE;
    Parcel request;
    Parcel reply;
    if (status_t status = service->invoke(DESCRIPTION_CODE, request, &reply, 0); status != OK) {
        return status;
    }
    return readDescriptionReply(reply, description);
}

namespace {

bool hasUnpairedSurrogate(const String16& text) {
    const std::u16string& units = text.units();
    for (size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        if (unit < 0xD800 || unit > 0xDFFF) continue;
        if (unit >= 0xDC00 || i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) {
            return true;
        }
        ++i;
    }
    return false;
}

}  // namespace

status_t readDescriptionReply(const Parcel& reply, Description* description) {
    if (reply.errorState() != OK) return reply.errorState();
    // Entries after the two strings are left for later versions of the
    // form; a reader ignores them.
    String16 text;
    String16 hash;
    if (reply.readString16(&text) != OK || reply.readString16(&hash) != OK) return ERR_BAD_VALUE;
    // An unpaired surrogate is no character: it would reach the text as
    // U+FFFD, and the hash would then be that of a text other than the
    // one sent. Such a text is refused.
    if (hasUnpairedSurrogate(text)) return ERR_BAD_VALUE;
    description->text = text.toUtf8();
    description->hash = hash.toUtf8();
    // A text that does not match its hash was damaged or made up.
    if (descriptionHash(description->text) != description->hash) return ERR_BAD_VALUE;
    return OK;
}

}  // namespace quarnel::idl
