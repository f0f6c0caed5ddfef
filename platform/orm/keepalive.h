// TCP keepalives on a database connection's socket, so that a call never waits without end on
// a peer that went silent (a frozen network, a vanished host). Shared by DB and Listener.
#pragma once

#include <chrono>

#include "platform/base/error.h"

namespace orm {

// Probes after `idle` without traffic, then every `interval`; the connection is given up once
// `idle` + `probes` × `interval` pass without an answer or an acknowledgement of data sent
// (TCP_USER_TIMEOUT). A Unix-domain socket needs none and is left alone.
base::Error SetSocketKeepalive(int fd, std::chrono::seconds idle, std::chrono::seconds interval, int probes);

}  // namespace orm
