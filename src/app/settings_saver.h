// Saves the settings file on a thread of its own, so that whoever changes a
// setting (a relay session, the menu, the folder dialog) never waits on the
// disk. Saves asked for while one is written are merged: only the latest
// copy is written next.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/settings.h"

namespace kelvane::app {

class SettingsSaver {
 public:
  explicit SettingsSaver(std::string path);
  ~SettingsSaver();  // writes what is still asked for, then joins
  SettingsSaver(const SettingsSaver&) = delete;
  SettingsSaver& operator=(const SettingsSaver&) = delete;

  // Asks for `s`, the settings' `generation`th change, to be written;
  // returns at once. Copies made under the owner's lock reach here in any
  // order: one older than a copy already asked for is dropped.
  void save(std::uint64_t generation, Settings s);
  // Returns once every save asked for before the call has been tried.
  void wait();

 private:
  void run();

  const std::string path_;
  std::mutex mu_;  // guards the members below
  std::condition_variable changed_;
  std::optional<Settings> next_;  // the latest copy not yet taken
  std::uint64_t newest_ = 0;      // the latest copy's generation
  std::uint64_t asked_ = 0;       // saves asked for so far
  std::uint64_t done_ = 0;        // of those, the ones tried
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kelvane::app
