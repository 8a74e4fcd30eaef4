// One page's session on "/obs": check the target, dial OBS, do the opening
// handshake with OBS on the page's behalf, hand OBS's answer to the page,
// then pass bytes both ways untouched. The session itself is
// ObsRelay::serve; these are its parts.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "net/http.h"
#include "net/http_client.h"
#include "net/ip.h"
#include "relay/frame_copy.h"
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

// The close frames the relay sends of its own when the program ends: 1001
// "going away" to the page, a normal close (masked, as from a client) to
// OBS.
std::string pageGoodbye();
std::string obsGoodbye(std::uint32_t mask);

// Copies both ways until one direction ends, then closes both connections
// and waits for the other direction. Once the program ends, each side gets
// its goodbye between two frames. The first `obsPassed` bytes buffered in
// `obsReader` went to the page with OBS's answer.
void pipe(util::TaskGroup& threads, net::Conn& page, net::Reader& pageReader, net::Conn& obs,
          net::Reader& obsReader, std::size_t obsPassed, const Leaving& leaving);

}  // namespace kelvane::relay
