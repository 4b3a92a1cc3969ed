// NoMappingError: the expected ways a mapping attempt comes back empty (no
// gateway, an IPv6 gateway, no service answering, a refusal). Callers treat
// it as "not available" and do not log it.
//
//   if (IsNoMappingError(err)) ...          // any NoMappingError
//   if (base::is(err, ErrNoServices())) ... // the cause, through the wrapper
#pragma once

#include "base/error.h"

namespace zenmar::portmapper {

// The identity every NoMappingError wraps (never returned on its own).
const Error& ErrNoMapping();

// Causes.
const Error& ErrGatewayRange();    // "skipping portmap; gateway range likely lacks support"
const Error& ErrGatewayIPv6();     // "skipping portmap; no IPv6 support for portmapping"
const Error& ErrNoServices();      // "no port mapping services were found"

// "no NAT mapping available: <cause>", wrapping the cause.
Error NoMappingError(const Error& cause);
bool IsNoMappingError(const Error& err);
// The cause of a NoMappingError (the error itself for any other error).
Error NoMappingCause(const Error& err);

}  // namespace zenmar::portmapper
