#include "share/requests.h"

#include <array>
#include <charconv>
#include <system_error>
#include <utility>

#include "json/scanner.h"

namespace kelvane::share {

namespace {

enum class Field : std::uint8_t { other, op, id, path, base, data, sync };

Field fieldOf(std::string_view key) noexcept {
  // No two names fold to the same text, so an exact match can't lose to a folded one.
  static constexpr std::array<std::pair<std::string_view, Field>, 6> kFields{{
      {"op", Field::op},
      {"id", Field::id},
      {"path", Field::path},
      {"base", Field::base},
      {"data", Field::data},
      {"sync", Field::sync},
  }};
  for (const auto& [name, field] : kFields) {
    if (json::nameFolds(key, name)) return field;
  }
  return Field::other;
}

// Stores one member's value (its text in a valid message); false when its JSON
// type does not fit the field.
bool assign(ShareMsg& msg, Field field, std::string_view value) {
  const char first = value.front();
  switch (field) {
    case Field::other:
      return true;
    case Field::op:
    case Field::path:
      if (first == 'n') return true;  // null keeps what is there
      if (first != '"') return false;
      (field == Field::op ? msg.Op : msg.Path) = json::stringText(value);
      return true;
    case Field::id: {
      if (first == 'n') return true;
      if (first != '-' && (first < '0' || first > '9')) return false;
      if (value.find_first_of(".eE") != std::string_view::npos) return false;
      std::int64_t id = 0;
      const auto [stop, error] = std::from_chars(value.data(), value.data() + value.size(), id);
      if (error != std::errc{} || stop != value.data() + value.size()) return false;
      msg.ID = id;
      return true;
    }
    case Field::base:
      if (first == 'n') {
        msg.Base.reset();
        return true;
      }
      if (first != '"') return false;
      msg.Base = json::stringText(value);
      return true;
    case Field::data:
      msg.Data.assign(value);
      return true;
    case Field::sync:
      if (first == 't' || first == 'f') {
        msg.Sync = first == 't';
        return true;
      }
      return first == 'n';
  }
  return false;
}

}  // namespace

std::optional<ShareMsg> decodeShareMsg(std::string_view msg) {
  ShareMsg out;
  const bool whole = json::eachMember(msg, [&](const std::string& name, std::string_view value) {
    return assign(out, fieldOf(name), value);
  });
  if (!whole) return std::nullopt;
  if (out.Base && out.Base->empty()) out.Base.reset();
  return out;
}

}  // namespace kelvane::share
