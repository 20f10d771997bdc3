// The host's side of the cancellation event of this process, as the imaging
// engine holds it: created by the host, removed again at the end.
#pragma once

#include <cstdio>
#include <string>

#include "platform/platform.h"

// The name of the event, for every test that plays the host. It is written
// out here rather than taken from the plug-in, so a change of the name fails
// the tests.
inline std::string CancelEventName() {
  char name[260];
  std::snprintf(name, sizeof name, "QUILTHUB_CANCELED_EVENT_%d", ProcessId());
  return name;
}

class HostEvent {
 public:
  HostEvent() : name_(CancelEventName()) {
    UnlinkNamedEvent(name_.c_str());
    event_ = CreateNamedEvent(name_.c_str());
  }
  ~HostEvent() { DestroyNamedEvent(event_, name_.c_str()); }
  HostEvent(const HostEvent&) = delete;
  HostEvent& operator=(const HostEvent&) = delete;
  NamedEvent* get() const { return event_; }

 private:
  std::string name_;
  NamedEvent* event_;
};
