// Workplace resources: the government portals, the machine facts that decide
// whether the computer is ready for them, their readiness reports and
// summaries, the workplace lock and progress, the per-resource logs, and the
// detection of the Avest crypto software and the revocation lists.
//
// One header per concern: catalog.h, facts.h (with ttl_cache.h), readiness.h,
// compact.h, lock.h, logs.h, avest.h, crl_detect.h, sos.h, kit.h, reboot.h,
// configure.h (configuration, actions, the list updater), launch.h.
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/resources/avest.h"
#include "internal/resources/catalog.h"
#include "internal/resources/compact.h"
#include "internal/resources/configure.h"
#include "internal/resources/crl_detect.h"
#include "internal/resources/facts.h"
#include "internal/resources/lock.h"
#include "internal/resources/kit.h"
#include "internal/resources/launch.h"
#include "internal/resources/logs.h"
#include "internal/resources/readiness.h"
#include "internal/resources/reboot.h"
#include "internal/resources/sos.h"

