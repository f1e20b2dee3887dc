// SPDX-License-Identifier: Apache-2.0
// The intent argument group of a call: key=value words encoded as one
// fixed seven-value record.
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include "tool/commands.h"

namespace quarnel {

namespace {

struct IntentFields {
    std::optional<std::string> action;
    std::optional<std::string> data;
    std::optional<std::string> type;
    int32_t launchFlags = 0;
    std::optional<std::string> component;
};

const char* textOrNull(const std::optional<std::string>& field) {
    return field ? field->c_str() : nullptr;
}

void setText(std::optional<std::string>& field, const char* value) {
    if (value) {
        field = value;
    } else {
        field.reset();
    }
}

}  // namespace

status_t writeNullableString(Parcel& parcel, const char* text) {
    if (text) return parcel.writeString16(String16(text));
    return parcel.writeInt32(-1);
}

status_t encodeIntent(RunState& run, Parcel& request) {
    ++run.cursor;
    IntentFields fields;
    while (run.hasWord()) {
        // strtok_r writes into the text it splits, and argv is the caller's,
        // so the word is split in a copy.
        const size_t length = strlen(run.word());
        std::vector<char> copy(run.word(), run.word() + length + 1);
        char* rest = nullptr;
        const char* key = strtok_r(copy.data(), "=", &rest);
        // A word that is empty or all "=" ends the group without being
        // consumed; the call loop then rejects it.
        if (!key) break;
        const char* value = strtok_r(nullptr, "=", &rest);

        if (strcmp(key, "action") == 0) {
            setText(fields.action, value);
        } else if (strcmp(key, "data") == 0) {
            setText(fields.data, value);
        } else if (strcmp(key, "type") == 0) {
            setText(fields.type, value);
        } else if (strcmp(key, "launchFlags") == 0) {
            fields.launchFlags = value ? readNumber(value) : 0;
        } else if (strcmp(key, "component") == 0) {
            setText(fields.component, value);
        } else if (strcmp(key, "categories") == 0) {
            // Accepted with any number of names; the record carries no
            // categories, so the names are not kept.
        }
        // Any other key is ignored without a message.
        ++run.cursor;
    }

    // The record is built apart and appended whole, or not at all: a record
    // cut short by the request's size limit is one no service could read,
    // so the request keeps only the entries before it.
    Parcel record;
    status_t result = OK;
    if ((result = writeNullableString(record, textOrNull(fields.action))) != OK) return result;
    if ((result = writeNullableString(record, textOrNull(fields.data))) != OK) return result;
    if ((result = writeNullableString(record, textOrNull(fields.type))) != OK) return result;
    if ((result = record.writeInt32(fields.launchFlags)) != OK) return result;
    if ((result = writeNullableString(record, textOrNull(fields.component))) != OK) return result;
    if ((result = record.writeInt32(0)) != OK) return result;
    if ((result = record.writeInt32(-1)) != OK) return result;
    return request.appendFrom(record);
}

}  // namespace quarnel
