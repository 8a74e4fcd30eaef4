// The thread that owns GTK and its main loop, and the two ways other threads
// reach it: short work handed over in order, and blocking calls (dialogs)
// whose caller waits for the answer.
#pragma once

#include <glib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace kelvane::gtk_plugin {

class GtkThread {
 public:
  // The calling thread becomes the GTK thread.
  GtkThread();
  ~GtkThread();
  GtkThread(const GtkThread&) = delete;
  GtkThread& operator=(const GtkThread&) = delete;

  bool onThread() const { return std::this_thread::get_id() == owner_; }

  // Runs `work` on the GTK thread after everything posted before it: at
  // once when called there, else from the loop. Dropped once the loop ended.
  void post(std::function<void()> work);

  // Runs `dialog` on the GTK thread and waits until it returns; one dialog
  // at a time. False when it never ran because the loop ended first.
  bool call(const std::function<void()>& dialog);

  // An open dialog registers how to close it, so that ending the loop never
  // leaves a caller waiting on a dialog. GTK thread only.
  int openDialog(std::function<void()> close);
  void closeDialog(int token);

  // The main loop on the GTK thread; `started` runs just before it. Returns
  // at once when quit() came first.
  void run(const std::function<void()>& started);
  // Closes open dialogs and ends the loop; from any thread, also before run.
  void quit();

 private:
  enum class State { kNotStarted, kRunning, kEnded };
  struct Call {
    const std::function<void()>* dialog;
    bool done = false;
    bool ran = false;
  };

  static gboolean drainWork(gpointer self);
  static gboolean drainCalls(gpointer self);
  static gboolean quitLoop(gpointer self);
  void runWork();
  // Marks the loop ended and releases every waiting caller. Lock held.
  void end();

  const std::thread::id owner_;
  std::mutex mutex_;
  std::condition_variable callDone_;
  State state_ = State::kNotStarted;
  bool quitting_ = false;
  std::deque<std::function<void()>> work_;
  guint workSource_ = 0;
  std::deque<std::shared_ptr<Call>> calls_;
  guint callSource_ = 0;
  guint quitSource_ = 0;
  // GTK thread only.
  std::map<int, std::function<void()>> closers_;
  int nextCloser_ = 0;
};

}  // namespace kelvane::gtk_plugin
