#include "gtk_thread.h"

#include <gtk/gtk.h>

#include <utility>
#include <vector>

namespace kelvane::gtk_plugin {

GtkThread::GtkThread() : owner_(std::this_thread::get_id()) {}

GtkThread::~GtkThread() {
  std::lock_guard lock(mutex_);
  end();
}

void GtkThread::post(std::function<void()> work) {
  if (onThread()) {
    runWork();
    work();
    return;
  }
  std::lock_guard lock(mutex_);
  if (state_ == State::kEnded) return;
  work_.push_back(std::move(work));
  // One idle source drains the whole queue; many small g_idle_add calls
  // would each cost a wake-up and could interleave with other sources.
  if (workSource_ == 0) workSource_ = g_idle_add(&GtkThread::drainWork, this);
}

gboolean GtkThread::drainWork(gpointer self) {
  auto* thread = static_cast<GtkThread*>(self);
  {
    std::lock_guard lock(thread->mutex_);
    thread->workSource_ = 0;
  }
  thread->runWork();
  return G_SOURCE_REMOVE;
}

void GtkThread::runWork() {
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (work_.empty()) return;
      next = std::move(work_.front());
      work_.pop_front();
    }
    next();
  }
}

bool GtkThread::call(const std::function<void()>& dialog) {
  if (onThread()) {
    {
      std::lock_guard lock(mutex_);
      if (quitting_ || state_ == State::kEnded) return false;
    }
    dialog();
    return true;
  }
  auto request = std::make_shared<Call>(Call{&dialog});
  std::unique_lock lock(mutex_);
  if (quitting_ || state_ == State::kEnded) return false;
  calls_.push_back(request);
  // Dialogs get a source of their own: a dialog runs a nested loop, during
  // which the work queue must keep flowing.
  if (callSource_ == 0) callSource_ = g_idle_add(&GtkThread::drainCalls, this);
  callDone_.wait(lock, [&] { return request->done; });
  return request->ran;
}

gboolean GtkThread::drainCalls(gpointer self) {
  auto* thread = static_cast<GtkThread*>(self);
  // GLib does not dispatch a source again while it runs, so a second
  // request waits here until the open dialog is closed.
  for (;;) {
    std::shared_ptr<Call> request;
    {
      std::lock_guard lock(thread->mutex_);
      if (thread->calls_.empty() || thread->quitting_) {
        thread->callSource_ = 0;
        return G_SOURCE_REMOVE;
      }
      request = thread->calls_.front();
      thread->calls_.pop_front();
    }
    (*request->dialog)();
    {
      std::lock_guard lock(thread->mutex_);
      request->done = true;
      request->ran = true;
    }
    thread->callDone_.notify_all();
  }
}

int GtkThread::openDialog(std::function<void()> close) {
  const int token = nextCloser_++;
  closers_.emplace(token, std::move(close));
  return token;
}

void GtkThread::closeDialog(int token) {
  closers_.erase(token);
}

void GtkThread::run(const std::function<void()>& started) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::kNotStarted) return;
    state_ = State::kRunning;
  }
  started();
  gtk_main();
  std::lock_guard lock(mutex_);
  end();
}

void GtkThread::quit() {
  std::lock_guard lock(mutex_);
  if (state_ == State::kNotStarted) {
    end();
  } else if (state_ == State::kRunning && !quitting_) {
    quitting_ = true;
    quitSource_ = g_idle_add(&GtkThread::quitLoop, this);
  }
}

gboolean GtkThread::quitLoop(gpointer self) {
  auto* thread = static_cast<GtkThread*>(self);
  {
    std::lock_guard lock(thread->mutex_);
    thread->quitSource_ = 0;
  }
  // gtk_main_quit alone would leave an open dialog's nested loop running,
  // and gtk_main waiting for it.
  std::vector<std::function<void()>> closers;
  closers.reserve(thread->closers_.size());
  for (auto& [token, close] : thread->closers_) closers.push_back(close);
  for (const auto& close : closers) close();
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

void GtkThread::end() {
  state_ = State::kEnded;
  quitting_ = true;
  for (const auto& request : calls_) request->done = true;
  calls_.clear();
  callDone_.notify_all();
  work_.clear();
  for (guint* source : {&workSource_, &callSource_, &quitSource_}) {
    if (*source != 0) g_source_remove(*source);
    *source = 0;
  }
}

}  // namespace kelvane::gtk_plugin
