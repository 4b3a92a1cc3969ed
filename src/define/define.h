// The control-plane records shared with the control service, their JSON
// forms and text forms. Include this one header.
#pragma once

#include "define/address_book.h"
#include "define/api.h"
#include "define/forward_rule.h"
#include "define/json.h"
#include "define/options.h"
#include "define/peer.h"
#include "define/quantity.h"
#include "define/report.h"
#include "define/sys_monitor.h"
#include "define/time.h"
#include "define/url.h"
#include "define/wg_config.h"
