/*
 * Defines the single ErrQueueClosed error that Queue returns after Close.
 */
#include "ping/queue.h"

namespace zenmar::ping {

const Error& ErrQueueClosed() {
  static const Error e("ping queue closed");
  return e;
}

}  // namespace zenmar::ping
