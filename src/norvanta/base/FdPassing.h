#pragma once

// Passing a descriptor over a Unix socket (SCM_RIGHTS), one byte of data carrying it.
// Header-only: the HDF5 reader program includes it without linking the library.

#include "norvanta/base/UniqueFd.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>

namespace norvanta {

/// Sends fd with one byte of data; true when the byte went. Never raises SIGPIPE.
inline bool sendDescriptor(int socket, int fd)
{
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  ssize_t done;
  do
    done = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
  while (done < 0 && errno == EINTR);
  return done == 1;
}

/// Receives one byte and the first descriptor it carries, close-on-exec, into received
/// (left empty when it carried none; any others are closed). Returns what recvmsg
/// returned: 1, 0 at the end of the stream, or -1 with errno set (never EINTR).
inline ssize_t receiveDescriptor(int socket, UniqueFd& received)
{
  received.reset();
  char byte = 0;
  iovec iov{&byte, 1};
  // Room for a few: a peer that sends more must not leave any open here.
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t got;
  do
    got = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
  while (got < 0 && errno == EINTR);
  if (got <= 0)
    return got;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
      continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int one = -1;
      std::memcpy(&one, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (!received.valid())
        received.reset(one);
      else
        ::close(one);
    }
  }
  return got;
}

} // namespace norvanta
