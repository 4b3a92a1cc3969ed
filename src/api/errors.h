// The control service client's fixed error values. Every failure of a
// request carries one of them (wrapped with context), so callers test with
// base::is(err, api::ErrRequestFail()) and friends.
#pragma once

#include "base/error.h"

namespace zenmar::api {

// "request fail": no HTTP answer (transport failure after every attempt, the
// overall timeout, a name that does not resolve, cancellation).
const base::Error& ErrRequestFail();
// "request api fail": the service answered with an error ("errno" != 0) or
// a status other than 200.
const base::Error& ErrRequestAPIFail();
// "response content error": the answer is not a JSON envelope.
const base::Error& ErrResponseContent();

}  // namespace zenmar::api
