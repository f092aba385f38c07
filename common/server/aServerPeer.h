#pragma once

// Who is at the other end of a loopback connection to a server for this
// host. The kernel records the user that owns each TCP socket and lists it
// in /proc/net/tcp; for a loopback connection the peer's socket is there
// too, so its owner can be read without any change to the wire. (A ZAP
// handler sees only the peer's address, without its port, so it cannot
// tell two local connections apart; a Unix socket would change the
// endpoints other clients know.)
#include <sys/types.h>

// The owner of the socket at the other end of connection `fd`; false when
// it cannot be told (not loopback IPv4, or already gone).
bool server_peer_owner(int fd, uid_t* owner);
// Processes of this user and of root may drive a module this process serves.
bool server_peer_admitted(int fd);
