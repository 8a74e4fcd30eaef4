#include "platform/below_root.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane::platform {
namespace {

using Parts = std::vector<std::string>;

// A relative path that could climb out of the root or name the root itself
// has no components: the calls below a root refuse it.
TEST(BelowRoot, ComponentsOfARelativePathOrNoneWhenOneIsUnsafe) {
  const struct {
    std::string rel;
    Parts parts;
  } cases[] = {
      {"p.json", {"p.json"}},
      {"a/b/p.json", {"a", "b", "p.json"}},
      {"a\\b", {"a\\b"}},  // "/" alone separates
      {"", {}},
      {"a//b", {}},
      {"a/", {}},
      {"/a", {}},
      {".", {}},
      {"a/./b", {}},
      {"..", {}},
      {"a/../b", {}},
      {"a/..", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(componentsOf(c.rel), c.parts) << c.rel;
}

}  // namespace
}  // namespace kelvane::platform
