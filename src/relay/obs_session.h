// One page's session on "/obs": check the target, dial OBS, do the opening
// handshake with OBS on the page's behalf, hand OBS's answer to the page,
// then pass bytes both ways untouched. The session itself is
// ObsRelay::serve; these are its parts.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "net/http.h"
#include "net/http_client.h"
#include "net/ip.h"
#include "util/task_group.h"

namespace kelvane::relay {

// The page's query read into a target (not yet validated): the host
// trimmed, brackets removed; the port trimmed, the default filled in,
// otherwise as written.
net::HostPort readTarget(const net::Request& r);

// The handshake sent to OBS: only the page's upgrade headers, in a fixed
// order, every value kept.
std::string obsHandshake(const net::Request& page, const std::string& obsAddress);

// The 101 answer for the page from OBS's header fields: canonical names,
// sorted by name, values of one name in the order received.
std::string pageAnswer(const net::ResponseHead& obs);

// Copies both ways until one direction ends, then closes both connections
// and waits for the other direction.
void pipe(util::TaskGroup& threads, net::Conn& page, net::Reader& pageReader, net::Conn& obs,
          net::Reader& obsReader);

}  // namespace kelvane::relay
