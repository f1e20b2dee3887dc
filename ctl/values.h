// SPDX-License-Identifier: Apache-2.0
// A described interface as JSON, for `describe --json`.
// docs/quarnelctl.md gives the form. Nothing here throws.
#pragma once

#include <string>

#include "ctl/json.h"
#include "idl/interface.h"

namespace quarnel::ctl {

using Json = nlohmann::ordered_json;

// The structured description for `describe --json`.
Json describeJson(const idl::Interface& interface, const std::string& hash);

}  // namespace quarnel::ctl
