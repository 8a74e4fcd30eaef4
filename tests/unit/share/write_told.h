// A write request run against the folder and told as the share tells it:
// the reply to its writer and the notice to the others.
#pragma once

#include <functional>
#include <string>

#include "share/messages.h"
#include "share/write.h"

namespace kelvane::testing {

inline share::WriteOutcome writeAndTell(share::FolderState state, const std::string& root,
                                        share::FileCache& files, const share::ShareMsg& request,
                                        share::Durability durability = share::Durability::flush,
                                        const platform::RetryPolicy& retries = {},
                                        const std::function<void()>& beforeChange = {},
                                        const std::function<void(platform::Step)>& afterStep = {}) {
  return share::writeMessages(request, share::applyWrite(state, root, files, request, durability,
                                                         retries, beforeChange, afterStep));
}

}  // namespace kelvane::testing
