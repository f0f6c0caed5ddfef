// For tests of a connection that meets itself. When nothing listens on a loopback port inside
// the range the system takes its own ports from, a connect there may be given that very port
// as its own end, and the connection then "succeeds" on itself. The system picks the port of
// each connect to one address by walking the range upwards from where the last connect to that
// address stopped, a few ports at a time, skipping ports that sockets are bound to: so the
// trap below can make the next connect to a port land on that port.
//
// Thread-safety: plain functions; a trap belongs to one thread. Linux only.
#pragma once

#include <vector>

namespace testsupport {

// A port inside the system's range for outgoing ports, of the parity of the range's start
// (the ports a connect tries first), that nothing uses now; with `clusterBus`, port + 10000 is
// free too. 0 when the range cannot be read or no port is free.
int OutgoingRangePort(bool clusterBus = false);

// Makes the next connect to 127.0.0.1:`port` on this host take `port` as its own end, by
// holding every port between where the system's choice stands and `port` (a few hundred
// sockets, for as long as the trap is armed). Nothing may listen on `port`.
class SelfConnectTrap {
 public:
  SelfConnectTrap() = default;
  ~SelfConnectTrap() { Disarm(); }
  SelfConnectTrap(const SelfConnectTrap&) = delete;
  SelfConnectTrap& operator=(const SelfConnectTrap&) = delete;

  // False when the system's choice could not be brought near `port`.
  bool Arm(int port);
  // Releases the ports held.
  void Disarm();

 private:
  std::vector<int> held_;
};

}  // namespace testsupport
