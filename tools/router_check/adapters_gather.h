// Asks the system for its IPv4 adapters (loopback left out): Linux in adapters_linux.cpp, Windows
// through IP Helper in win32/adapters_iphlpapi.cpp. Local calls only, milliseconds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "adapters.h"

namespace doctor {

std::vector<AdapterFacts> gather_adapter_facts();

// The survey the doctor reports: the adapters against `router_address`, and the one the route
// toward the internet leaves through (a route look-up: nothing is sent).
AdapterSurvey survey_adapters(std::uint32_t router_address);

}  // namespace doctor
