// Stays alive until something ends it: a stand-in for another program's
// process in the platform tests.
#include <chrono>
#include <thread>

int main() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
