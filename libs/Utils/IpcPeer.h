#pragma once

#include <sys/types.h>

#include <string>

// The effective user owning the other end of a connected stream socket, as the kernel reports it:
// the peer credentials of a Unix-domain socket (whatever PID namespace the peer is in), the owner
// of the peer's socket for TCP on this host (for a connection its listener has not handed out yet,
// the owner of that listener). False when the kernel cannot tell: a peer on another host, a socket
// in time-wait, or one closed with its file gone, which some kernels show as owned by root.
bool streamPeerUid(int fd, uid_t& uid);

// A local channel talks only to its own user and to root.
bool ipcPeerAllowed(uid_t uid);

// What the peer check of a connected stream socket found: whether the owner is known, who it is,
// and whether the channel may talk to it. Unix-domain credentials come from the kernel itself and
// admit root as well; over TCP the owner is read from the socket tables, so only a positive match
// of this process's own user admits a peer.
struct StreamPeerCheck {
    bool known = false;
    uid_t uid = 0;
    bool allowed = false;
};
StreamPeerCheck checkStreamPeer(int fd);

// A datagram goes only to a socket file that its own user or root has bound (anyone may take a
// name under /tmp first); true too when nothing is there, since the send then fails by itself.
bool ipcSocketFileAllowed(const std::string& path);
