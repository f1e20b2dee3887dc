// SPDX-License-Identifier: Apache-2.0
// JSON for quarnelctl's --json output, through nlohmann::ordered_json. The mapping
// of platform values is docs/quarnelctl.md's ("JSON"): strings as UTF-8,
// each unpaired surrogate as U+FFFD.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "platform/name_watch.h"
#include "platform/strings.h"

namespace quarnel::ctl {

nlohmann::ordered_json jsonString(const String16& text);
// A name event: {"event": KIND, "name", "pid", "uid", "handle", "endpoint"}
// (the last five for the kinds that carry a name).
nlohmann::ordered_json jsonEvent(const NameEvent& event);
// One line of JSON text: never throws, whatever the strings hold.
std::string jsonLine(const nlohmann::ordered_json& value);

}  // namespace quarnel::ctl
