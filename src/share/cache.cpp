/*
 * Keeps file contents in memory by path, each entry in one block that its shared owners keep alive
 * after the cache lets it go. Changes of content move generation_, by which Folder tells whether
 * its snapshot is still current. Nothing here locks, so the caller must keep all use to one thread
 * at a time.
 */
#include "share/cache.h"

#include <cassert>
#include <cstring>
#include <new>

namespace kelvane::share {

// The block is larger than a DiskFile and was filled by placement new, so destructor and
// deallocation are separate steps.
void DiskFile::Release::operator()(DiskFile* file) const {
  file->~DiskFile();
  ::operator delete(static_cast<void*>(file));
}

DiskFile::Owned DiskFile::make(std::string_view path, std::int64_t mod, std::int64_t size,
                               std::string_view version, std::string_view data) {
  assert(version.size() == kVersionSize);
  // A 5-byte path with 100 bytes of data takes sizeof(DiskFile) + 105.
  void* block = ::operator new(sizeof(DiskFile) + path.size() + data.size());
  // Released by the deleter, also when the count cannot be allocated.
  Owned file(new (block) DiskFile, Release{});
  file->mod = mod;
  file->size = size;
  std::memcpy(file->version_, version.data(), kVersionSize);
  file->pathSize_ = static_cast<std::uint32_t>(path.size());
  file->dataSize_ = static_cast<std::uint32_t>(data.size());
  char* tail = static_cast<char*>(block) + sizeof(DiskFile);
  if (!path.empty()) std::memcpy(tail, path.data(), path.size());
  if (!data.empty()) std::memcpy(tail + path.size(), data.data(), data.size());
  return file;
}

const DiskFile* FileCache::find(std::string_view path) const {
  const auto it = files_.find(path);
  return it == files_.end() ? nullptr : it->get();
}

DiskFile* FileCache::find(std::string_view path) {
  const auto it = files_.find(path);
  return it == files_.end() ? nullptr : it->get();
}

const DiskFile& FileCache::put(std::string_view path, std::int64_t mod, std::int64_t size,
                               std::string_view version, std::string_view data) {
  // The short version is compared before the data, so changed content is usually told apart
  // cheaply.
  if (DiskFile* held = find(path);
      held != nullptr && held->v() == version && held->data() == data) {
    held->mod = mod;
    held->size = size;
    return *held;
  }
  // Built before the index is touched: if memory runs out, the old entry and the generation stand.
  DiskFile::Owned file = DiskFile::make(path, mod, size, version, data);
  // Refers to the block, not the handle, so it stays valid when the handle is moved.
  const DiskFile& stored = *file;
  ++generation_;
  if (auto it = files_.find(path); it != files_.end()) {
    // Same path, same hash: the index node is reused for the new block.
    auto node = files_.extract(it);
    // Set elements are const; the handle can be swapped only while its node is out.
    node.value() = std::move(file);
    files_.insert(std::move(node));
  } else {
    files_.insert(std::move(file));
  }
  return stored;
}

bool FileCache::erase(std::string_view path) {
  const auto it = files_.find(path);
  if (it == files_.end()) return false;
  files_.erase(it);
  ++generation_;
  return true;
}

std::vector<std::string> FileCache::removeUnless(const std::function<bool(const DiskFile&)>& keep) {
  std::vector<std::string> removed;
  for (auto it = files_.begin(); it != files_.end();) {
    if (keep(**it)) {
      ++it;
    } else {
      // The path lives inside the entry's block, so it is copied out before the erase can free it.
      removed.emplace_back((*it)->path());
      it = files_.erase(it);
      ++generation_;
    }
  }
  return removed;
}

}  // namespace kelvane::share
