// Placeholder until the registry transport lands: no registry is reachable.
#include "platform/registry.h"

namespace quarnel {

sp<ServiceRegistry> defaultServiceManager() { return nullptr; }

}  // namespace quarnel
