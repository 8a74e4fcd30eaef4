#include "net/url_decode.h"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/src.hpp>  // Boost.URL is compiled into this one file

namespace kelvane::net {

namespace {

std::optional<std::string> decode(std::string_view text, bool plusIsSpace) {
  auto checked = boost::urls::make_pct_string_view(text);
  if (!checked) return std::nullopt;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = plusIsSpace;
  std::string out;
  out.reserve(checked->decoded_size());
  for (char c : checked->decode(opts)) out.push_back(c);
  return out;
}

}  // namespace

std::optional<Target> parseTarget(std::string_view target) {
  // Absolute form: the scheme and authority name this server; drop them.
  std::string originForm;
  if (!target.empty() && target.front() != '/') {
    if (const auto scheme = target.find("://"); scheme != std::string_view::npos) {
      const auto cut = target.find_first_of("/?", scheme + 3);
      if (cut == std::string_view::npos || target[cut] == '?') originForm.push_back('/');
      if (cut != std::string_view::npos) originForm.append(target.substr(cut));
      target = originForm;
    }
  }
  const auto question = target.find('?');
  auto path = decode(target.substr(0, question), false);
  if (!path) return std::nullopt;
  Target out{std::move(*path), {}};
  if (question != std::string_view::npos) out.query = parseQuery(target.substr(question + 1));
  return out;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    auto key = decode(pair.substr(0, eq), true);
    auto value =
        decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (key && value) out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace kelvane::net
