// SPDX-License-Identifier: Apache-2.0
// Chief header of the platform's IPC library: status codes, Parcel,
// remote and local objects, the service registry, the host that serves
// objects to other processes, and the transport's settings.
#pragma once

#include "platform/object.h"
#include "platform/parcel.h"
#include "platform/registry.h"
#include "platform/service_host.h"
#include "platform/status.h"
#include "platform/text.h"
#include "platform/transport.h"
