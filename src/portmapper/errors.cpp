#include "portmapper/errors.h"

#include "base/format.h"

namespace zenmar::portmapper {

const Error& ErrNoMapping() {
  static const Error e("no NAT mapping available");
  return e;
}
const Error& ErrGatewayRange() {
  static const Error e("skipping portmap; gateway range likely lacks support");
  return e;
}
const Error& ErrGatewayIPv6() {
  static const Error e("skipping portmap; no IPv6 support for portmapping");
  return e;
}
const Error& ErrNoServices() {
  static const Error e("no port mapping services were found");
  return e;
}

// The sentinel comes first in the wrapped list so that the cause is always
// the second entry.
Error NoMappingError(const Error& cause) {
  return Error(base::sprintf("no NAT mapping available: %v", cause), {ErrNoMapping(), cause});
}

bool IsNoMappingError(const Error& err) { return base::is(err, ErrNoMapping()); }

Error NoMappingCause(const Error& err) {
  if (err.wrapped().size() == 2 && err.wrapped()[0].same(ErrNoMapping())) return err.wrapped()[1];
  return err;
}

}  // namespace zenmar::portmapper
