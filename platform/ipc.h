// Chief header of the platform's IPC library: status codes, Parcel,
// remote and local objects, and the service registry.
#pragma once

#include "platform/object.h"
#include "platform/parcel.h"
#include "platform/registry.h"
#include "platform/status.h"
#include "platform/text.h"
