// The machine-wide settings the watchdog service applies for the per-user
// agent, which may not write them itself (defined in policies.cpp).
#pragma once

#include "internal/resources/policies.h"
