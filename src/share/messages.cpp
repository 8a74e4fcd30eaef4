#include "share/messages.h"

#include "json/writer.h"

namespace kelvane::share {

namespace {

const char* boolText(bool b) {
  return b ? "true" : "false";
}

}  // namespace

std::string folderMsg(const FolderView& folder) {
  std::string out = R"({"op":"folder","path":)";
  json::jsonStr(out, folder.path);
  out.append(R"(,"picker":)").append(boolText(folder.picker));
  out.append(R"(,"picking":)").append(boolText(folder.picking));
  out.append(R"(,"state":)");
  json::jsonStr(out, stateText(folder.state));
  out.push_back('}');
  return out;
}

std::string allMsg(const FileCache& files) {
  std::size_t size = 32;
  for (const auto& entry : files) size += entry->path().size() + entry->data().size() + 48;
  std::string out;
  out.reserve(size);
  out.append(R"({"op":"all","files":{)");
  bool first = true;
  for (const auto& entry : files) {
    if (!first) out.push_back(',');
    first = false;
    json::jsonStr(out, entry->path());
    out.append(R"(:{"v":)");
    json::jsonStr(out, entry->v());
    out.append(R"(,"data":)").append(entry->data()).push_back('}');
  }
  out.append("}}");
  return out;
}

namespace {

// `head` followed by the version and data members, or their null forms, and
// the closing brace; the data shared with the entry.
MessageText withFile(std::string head, const DiskFile* entry) {
  if (entry == nullptr) {
    head.append(R"(,"v":null,"data":null})");
    return head;
  }
  head.append(R"(,"v":)");
  json::jsonStr(head, entry->v());
  head.append(R"(,"data":)");
  return {std::move(head), entry->shared_from_this(), entry->data(), "}"};
}

}  // namespace

MessageText changedMsg(std::string_view path, const DiskFile* entry) {
  std::string head = R"({"op":"changed","path":)";
  json::jsonStr(head, path);
  return withFile(std::move(head), entry);
}

MessageText conflictMsg(std::int64_t id, std::string_view path, const DiskFile* entry) {
  std::string head = R"({"op":"conflict","id":)";
  json::jsonNum(head, id);
  head.append(R"(,"path":)");
  json::jsonStr(head, path);
  return withFile(std::move(head), entry);
}

std::string wroteMsg(std::int64_t id, std::string_view path, std::string_view version) {
  std::string out = R"({"id":)";
  json::jsonNum(out, id);
  out.append(R"(,"op":"wrote","path":)");
  json::jsonStr(out, path);
  out.append(R"(,"v":)");
  if (version.empty()) {
    out.append("null");
  } else {
    json::jsonStr(out, version);
  }
  out.push_back('}');
  return out;
}

std::string errorMsg(std::int64_t id, std::string_view path, std::string_view text) {
  std::string out = R"({"error":)";
  json::jsonStr(out, text);
  out.append(R"(,"id":)");
  json::jsonNum(out, id);
  out.append(R"(,"op":"error","path":)");
  json::jsonStr(out, path);
  out.push_back('}');
  return out;
}

WriteOutcome writeMessages(const ShareMsg& request, const WriteResult& result, bool answer) {
  WriteOutcome out{.reply = MessageText(std::string()), .notice = std::nullopt};
  if (answer) {
    switch (result.kind) {
      case WriteKind::wrote:
        out.reply = wroteMsg(request.ID, request.Path, result.entry ? result.entry->v() : "");
        break;
      case WriteKind::conflict:
        // Carries the whole file: built only for a writer still there.
        out.reply = conflictMsg(request.ID, request.Path, result.entry);
        break;
      case WriteKind::refused:
        out.reply = errorMsg(request.ID, request.Path, result.error);
        break;
    }
  }
  if (result.changed) out.notice = changedMsg(request.Path, result.entry);
  return out;
}

}  // namespace kelvane::share
