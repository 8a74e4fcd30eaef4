// Request round trips against a real OBS Studio (obs-websocket 5, JSON
// subprotocol) over several paths: directly, through the program's /obs and
// through nginx. One identified session per path stays open for the run;
// rounds alternate the paths (and the order of the requests) so that the
// load OBS's own rendering puts on the cores hits every path alike.
// Usage:
//   bench_obs --path NAME=PORT:TARGET ... [--password P] [--rounds N]
//             [--per-round N] [--warmup N] [--requests GetVersion,GetStats]
//             [--identify N] [--obs-pid PID]
// --per-round is the number of each request per path per round; --identify
// the number of fresh sessions (connect to Identified) per path per round.
// Prints "obs.NAME.METRIC value" lines.
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"

namespace {

using Path = bench::PathSpec;

struct Options {
  std::vector<Path> paths;
  std::vector<std::string> requests{"GetVersion", "GetStats"};
  std::string password;
  int rounds = 30;
  int perRound = 100;
  int warmup = 300;
  int identify = 2;
  pid_t obsPid = 0;
};

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string sha256Base64(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64(digest, sizeof digest);
}

// obs-websocket 5's answer to a Hello's challenge.
std::string authentication(const std::string& password, std::string_view salt,
                           std::string_view challenge) {
  std::string secret = sha256Base64(password + std::string(salt));
  return sha256Base64(secret + std::string(challenge));
}

bool hasOp(std::string_view msg, int op) {
  return msg.find("\"op\":" + std::to_string(op)) != std::string_view::npos;
}

struct Session {
  bench::WsClient ws;
  std::string websocketVersion;
  int rpcVersion = 0;
  bool authenticated = false;
};

// Connects, reads Hello, identifies (answering the challenge if there is
// one, no events wanted) and waits for Identified.
Session identify(const Path& path, const std::string& password) {
  const int fd = bench::connectLoopback(path.port);
  if (fd < 0) bench::fail("connect to " + path.name);
  auto answer =
      bench::wsHandshake(fd, path.target, "Sec-WebSocket-Protocol: obswebsocket.json\r\n");
  if (!answer || answer->status != 101) bench::fail("handshake through " + path.name);
  if (answer->head.find("obswebsocket.json") == std::string::npos) {
    bench::fail("no JSON subprotocol through " + path.name);
  }
  Session s{bench::WsClient(fd, std::move(answer->rest)), {}, 0, false};
  const auto hello = s.ws.read();
  if (!hello || !hasOp(*hello, 0)) bench::fail("Hello through " + path.name);
  s.websocketVersion = bench::stringMember(*hello, "obsWebSocketVersion");
  std::string identifyMsg = R"({"op":1,"d":{"rpcVersion":1,"eventSubscriptions":0)";
  const std::string challenge = bench::stringMember(*hello, "challenge");
  if (!challenge.empty()) {
    if (password.empty()) bench::fail("OBS asks for a password, none given");
    identifyMsg += R"(,"authentication":")" +
                   authentication(password, bench::stringMember(*hello, "salt"), challenge) + "\"";
    s.authenticated = true;
  }
  identifyMsg += "}}";
  if (!s.ws.sendText(identifyMsg)) bench::fail("Identify through " + path.name);
  const auto identified = s.ws.read();
  if (!identified || !hasOp(*identified, 2)) {
    bench::fail("Identified through " + path.name + " (wrong password?)");
  }
  const auto at = identified->find("\"negotiatedRpcVersion\":");
  if (at != std::string::npos) s.rpcVersion = std::atoi(identified->c_str() + at + 23);
  return s;
}

// One request and its response; returns the response.
std::string request(Session& s, const std::string& type, std::uint64_t id) {
  const std::string idText = std::to_string(id);
  if (!s.ws.sendText(R"({"op":6,"d":{"requestType":")" + type + R"(","requestId":")" + idText +
                     "\"}}")) {
    bench::fail("request");
  }
  const std::string idMember = "\"requestId\":\"" + idText + "\"";
  for (;;) {
    auto msg = s.ws.read();
    if (!msg) bench::fail("session ended waiting for " + type);
    if (!hasOp(*msg, 7) || msg->find(idMember) == std::string::npos) continue;
    if (msg->find("\"result\":true") == std::string::npos) bench::fail(type + " failed: " + *msg);
    return std::move(*msg);
  }
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, sep)) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--path") {
      o.paths.push_back(bench::parsePathSpec(value));
    } else if (flag == "--password") {
      o.password = value;
    } else if (flag == "--requests") {
      o.requests = split(value, ',');
    } else if (flag == "--rounds") {
      o.rounds = std::atoi(value.c_str());
    } else if (flag == "--per-round") {
      o.perRound = std::atoi(value.c_str());
    } else if (flag == "--warmup") {
      o.warmup = std::atoi(value.c_str());
    } else if (flag == "--identify") {
      o.identify = std::atoi(value.c_str());
    } else if (flag == "--obs-pid") {
      o.obsPid = static_cast<pid_t>(std::atoi(value.c_str()));
    } else {
      bench::fail("unknown flag " + flag);
    }
  }
  if (o.paths.empty()) bench::fail("no --path");
  if (o.requests.empty()) bench::fail("no --requests");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const std::size_t nPaths = o.paths.size();
  const std::size_t nReqs = o.requests.size();
  std::uint64_t nextId = 1;

  std::vector<Session> sessions;
  for (const Path& p : o.paths) sessions.push_back(identify(p, o.password));
  const std::string version = request(sessions[0], "GetVersion", nextId++);
  bench::resultText("obs.obs_version", bench::stringMember(version, "obsVersion"));
  bench::resultText("obs.websocket_version", sessions[0].websocketVersion);
  bench::result("obs.rpc_version", sessions[0].rpcVersion);
  bench::result("obs.authenticated", sessions[0].authenticated ? 1 : 0);
  for (const std::string& type : o.requests) {
    bench::result("obs." + type + "_response_bytes",
                  static_cast<double>(request(sessions[0], type, nextId++).size()));
  }
  for (std::size_t i = 0; i < nPaths; ++i) {
    for (int w = 0; w < o.warmup; ++w) {
      (void)request(sessions[i], o.requests[static_cast<std::size_t>(w) % nReqs], nextId++);
    }
  }

  // samples[path][request], microseconds.
  std::vector<std::vector<std::vector<double>>> samples(nPaths,
                                                        std::vector<std::vector<double>>(nReqs));
  std::vector<std::vector<double>> setups(nPaths);
  const double obsCpuStart = o.obsPid > 0 ? bench::cpuSeconds(o.obsPid) : 0;
  const bench::MachineCpu machineStart = bench::machineCpu();
  const auto start = bench::Clock::now();
  for (int r = 0; r < o.rounds; ++r) {
    for (std::size_t k = 0; k < nPaths; ++k) {
      const std::size_t i = (k + static_cast<std::size_t>(r)) % nPaths;
      for (int n = 0; n < o.perRound * static_cast<int>(nReqs); ++n) {
        const std::size_t q = (static_cast<std::size_t>(n) + static_cast<std::size_t>(r)) % nReqs;
        const auto t0 = bench::Clock::now();
        (void)request(sessions[i], o.requests[q], nextId++);
        samples[i][q].push_back(bench::secondsSince(t0) * 1e6);
      }
      for (int n = 0; n < o.identify; ++n) {
        const auto t0 = bench::Clock::now();
        Session fresh = identify(o.paths[i], o.password);
        setups[i].push_back(bench::secondsSince(t0) * 1e6);
        ::close(fresh.ws.fd());
      }
    }
  }
  const double seconds = bench::secondsSince(start);
  const bench::MachineCpu machineEnd = bench::machineCpu();
  for (Session& s : sessions) ::close(s.ws.fd());

  bench::result("obs.rounds", o.rounds);
  bench::result("obs.per_round", o.perRound);
  bench::result("obs.warmup", o.warmup);
  bench::result("obs.seconds", seconds);
  const double busy = machineEnd.busy - machineStart.busy;
  bench::result("obs.machine_idle_share", 1 - busy / (machineEnd.total - machineStart.total));
  if (o.obsPid > 0) {
    bench::result("obs.obs_cpu_share", (bench::cpuSeconds(o.obsPid) - obsCpuStart) / seconds);
  }
  for (std::size_t i = 0; i < nPaths; ++i) {
    const std::string prefix = "obs." + o.paths[i].name + ".";
    for (std::size_t q = 0; q < nReqs; ++q) {
      const std::string key = prefix + o.requests[q];
      bench::result(key + "_p50_us", bench::percentile(samples[i][q], 50));
      bench::result(key + "_p99_us", bench::percentile(samples[i][q], 99));
      bench::result(key + "_count", static_cast<double>(samples[i][q].size()));
    }
    bench::result(prefix + "identify_p50_us", bench::percentile(setups[i], 50));
    bench::result(prefix + "identify_p99_us", bench::percentile(setups[i], 99));
    bench::result(prefix + "identify_count", static_cast<double>(setups[i].size()));
  }
  return 0;
}
