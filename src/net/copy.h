// Copying a byte stream from one connection to another, as fast as the OS
// allows, for the relay.
#pragma once

#include "net/conn.h"
#include "net/reader.h"
#include "net/stream.h"

namespace kelvane::net {

// Copies until `from` ends, either side fails, or either stream is closed.
// Bytes already buffered in `from` go first. Between two sockets the bytes
// move inside the kernel where the OS can, else as copyStreamBuffered.
void copyStream(Reader& from, Conn& to);

// The same over any streams, through a buffer of this process.
void copyStreamBuffered(Reader& from, Stream& to);

}  // namespace kelvane::net
