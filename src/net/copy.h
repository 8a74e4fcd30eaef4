// Copying a byte stream from one connection to another, as fast as the OS
// allows, for the relay.
#pragma once

#include "net/conn.h"
#include "net/reader.h"

namespace kelvane::net {

// Copies until `from` ends, either side fails, or either connection is
// closed. Bytes already buffered in `from` go first. Moves the bytes inside
// the kernel where the OS can, else as copyStreamBuffered.
void copyStream(Reader& from, Conn& to);

// The same through a buffer of this process: reads, then writes.
void copyStreamBuffered(Reader& from, Conn& to);

}  // namespace kelvane::net
