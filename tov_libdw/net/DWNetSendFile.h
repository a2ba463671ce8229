// Sending file bytes on a connection without copying them through a buffer of ours.
#pragma once

#include <cstdint>
#include <string>

struct DWNetTcpSocket;

// Sends up to length bytes of the open file from offset, the system moving them from the file to
// the socket. Bytes sent (counted as DWNetTcpSocketSend counts them); 0 when nothing could be
// sent now or the socket died (DWNetTcpSocketIsAlive tells them apart); -1 when the file holds
// no byte at offset; -2 when this socket or file cannot be sent this way (a TLS connection, a
// file the system cannot send from): the caller copies the bytes instead. Never blocks, never
// raises SIGPIPE.
int DWNetTcpSocketSendFile(DWNetTcpSocket* s, int fileDescriptor, int64_t offset, int length);

// Sends what the socket takes from the front of the string and erases it there, as
// DWNetTcpSocketSendString does, telling the system that bytes from the file follow at once:
// a response head then leaves in the same segment as the first bytes of its body.
int DWNetTcpSocketSendStringMore(DWNetTcpSocket* s, std::string& buffer);
