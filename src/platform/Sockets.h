#pragma once

// Sockets and pipes of the sign-in's loopback listener. Descriptors are close-on-exec from the start
// wherever the system allows it: a program started meanwhile on another thread (the browser) must not
// inherit the listener or a connection. POSIX systems only.

namespace launcher::platform {

// An IPv4 stream socket; -1 with errno set.
int OpenStreamSocket();

// The next waiting connection of the listening socket; -1 with errno set.
int AcceptConnection(int listener);

// A pipe with both ends non-blocking; false with errno set.
bool OpenNonBlockingPipe(int (&ends)[2]);

// Sends on the socket never raise SIGPIPE when the peer has gone, where the system offers that per
// socket (macOS); elsewhere the send flags below see to it.
void KeepSendsFromSignalling(int socket);

// The flags for send() that make a closed peer an EPIPE instead of a SIGPIPE, where the system has them.
int NoSignalSendFlags();

// Whether the error of a non-blocking call means that nothing can be done now.
bool WouldBlock(int error);

// Marks every socket of the process close-on-exec, for the sockets a library opens without the flag
// (libcurl's wake-up pair of a multi handle). Where the system cannot list the process's descriptors,
// it does nothing.
void MarkSocketsCloseOnExec();

} // namespace launcher::platform
