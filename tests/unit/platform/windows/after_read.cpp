#include "platform/after_read.h"

namespace kelvane::testing {

// Windows reports changes to a folder, never reads of a file in it.
std::unique_ptr<AfterRead> AfterRead::start(const std::filesystem::path&, const std::string&,
                                            std::function<void()>) {
  return nullptr;
}

}  // namespace kelvane::testing
