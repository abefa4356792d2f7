// Test-only: the next URB of each render endpoint fails, so its stream goes to its recovery, whose
// port check finds the device off its port once and resets the port (and restores the function).
#pragma once

#include <cstdint>

#include "sim/SimDevice.h"
#include "tools/StreamSession.h"

namespace kvxtest {

inline void ResetPortAtTheNextRecovery(sim::SimDevice& device)
{
    device.NoSuchDevice(1);
    for (uint8_t ep : kvx::SinkEndpoints(device)) {
        sim::IsoFault fault;
        fault.What = sim::IsoFault::Scope::Urb;
        fault.Endpoint = ep;
        device.AddIsoFault(fault);
    }
}

}  // namespace kvxtest
