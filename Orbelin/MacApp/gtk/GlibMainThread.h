// The main thread's job queue over GLib's default main context: a wake is
// one idle source at default priority (several posts share it), a delay is a
// timeout source.
#pragma once

#include <glib.h>

#include <atomic>
#include <mutex>
#include <set>

#include "MainThread.h"

namespace orbelin {

class GlibMainThread final : public MainThread {
 public:
  GlibMainThread() = default;
  // Main thread only; pending wakes and delays are cancelled.
  ~GlibMainThread() override;

  void postAfter(std::chrono::milliseconds delay, Job job) override;

 protected:
  void wake() override;

 private:
  static gboolean drainSource(gpointer self);

  std::mutex sourcesLock_;
  guint wakeSource_ = 0;    // 0 while no wake is pending
  std::set<guint> delays_;  // pending timeout sources
};

}  // namespace orbelin
