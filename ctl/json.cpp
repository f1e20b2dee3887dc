// SPDX-License-Identifier: Apache-2.0
#include "ctl/json.h"

namespace quarnel::ctl {

nlohmann::ordered_json jsonString(const String16& text) { return text.toUtf8(); }

nlohmann::ordered_json jsonEvent(const NameEvent& event) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["event"] = nameEventKindName(event.kind);
    if (event.kind == NameEvent::Kind::Synced || event.kind == NameEvent::Kind::Dropped) return object;
    object["name"] = jsonString(event.name);
    object["pid"] = static_cast<int64_t>(event.pid);
    object["uid"] = static_cast<uint64_t>(event.uid);
    object["handle"] = event.handle;
    object["endpoint"] = event.endpoint;
    return object;
}

std::string jsonLine(const nlohmann::ordered_json& value) {
    // The endpoint is bytes from the registry: anything not UTF-8 in it
    // becomes U+FFFD rather than an exception.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace quarnel::ctl
