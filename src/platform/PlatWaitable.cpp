/*
 * Builds the event and the timer on non-blocking eventfd and timerfd descriptors, which poll
 * readable while their kernel counter is nonzero. Set adds one to the event's counter, and each
 * timer expiry adds one to the timer's. WaitForAny polls the descriptors and calls OnWaitSatisfied
 * on the winner. That call drains a timer's counter but leaves an event set.
 */
#include "platform/PlatWaitable.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace plat {
namespace {

constexpr int kMaxWaitObjects = 8;

// One read returns the whole counter and zeroes it. On a zero counter the non-blocking read fails
// with EAGAIN, which also ends the loop.
void DrainCounter(int fd) {
  uint64_t value = 0;
  while (read(fd, &value, sizeof(value)) < 0 && errno == EINTR) {
  }
}

}  // namespace

WaitEvent::~WaitEvent() { Close(); }

bool WaitEvent::Create() {
  if (m_fd >= 0) return true;
  m_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return m_fd >= 0;
}

void WaitEvent::Set() {
  if (m_fd < 0) return;
  const uint64_t one = 1;
  while (write(m_fd, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

void WaitEvent::Reset() {
  if (m_fd >= 0) DrainCounter(m_fd);
}

bool WaitEvent::IsSet() const {
  if (m_fd < 0) return false;
  pollfd p{m_fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

void WaitEvent::Close() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

WaitTimer::~WaitTimer() { Close(); }

bool WaitTimer::Create() {
  if (m_fd >= 0) return true;
  m_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  return m_fd >= 0;
}

bool WaitTimer::Set(int64_t firstDue100ns, uint32_t periodMs) {
  if (m_fd < 0) return false;
  // A zero first expiry would disarm the timer: fire as soon as possible instead.
  const int64_t firstNs = firstDue100ns > 0 ? firstDue100ns * 100 : 1;
  // A period of 0 becomes 1 ms, because a zero interval would make the timer fire only once. For
  // example, 20 ms gives 20000000 ns, split into 0 s and 20000000 ns.
  const int64_t periodNs = static_cast<int64_t>(periodMs < 1 ? 1 : periodMs) * 1000000;
  itimerspec spec;
  std::memset(&spec, 0, sizeof(spec));
  spec.it_value.tv_sec = static_cast<time_t>(firstNs / 1000000000);
  spec.it_value.tv_nsec = static_cast<long>(firstNs % 1000000000);
  spec.it_interval.tv_sec = static_cast<time_t>(periodNs / 1000000000);
  spec.it_interval.tv_nsec = static_cast<long>(periodNs % 1000000000);
  return timerfd_settime(m_fd, 0, &spec, nullptr) == 0;
}

void WaitTimer::Cancel() {
  if (m_fd < 0) return;
  itimerspec spec;
  std::memset(&spec, 0, sizeof(spec));
  timerfd_settime(m_fd, 0, &spec, nullptr);
  // Disarming keeps expirations already counted, so the counter is drained as well.
  DrainCounter(m_fd);
}

void WaitTimer::Close() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

void WaitTimer::OnWaitSatisfied() { DrainCounter(m_fd); }

int WaitForAny(Waitable* const* objects, int count, uint32_t timeoutMs) {
  if (objects == nullptr || count < 1 || count > kMaxWaitObjects) return kWaitFailed;
  pollfd fds[kMaxWaitObjects];
  for (int i = 0; i < count; ++i) {
    fds[i].fd = objects[i] != nullptr ? objects[i]->PollFd() : -1;
    if (fds[i].fd < 0) return kWaitFailed;
    fds[i].events = POLLIN;
    fds[i].revents = 0;
  }
  // poll counts its time-out on the monotonic clock; an interrupted wait is
  // resumed with what is left of it.
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int waitMs = -1;
    if (timeoutMs != kWaitInfinite) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      const int64_t elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      // For example, with a 100 ms time-out and an EINTR after 30 ms, the retry waits 70 ms. Once
      // the limit has passed, poll runs with 0 and only checks.
      waitMs = elapsed >= timeoutMs ? 0 : static_cast<int>(timeoutMs - elapsed);
    }
    const int n = poll(fds, static_cast<nfds_t>(count), waitMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kWaitFailed;
    }
    if (n == 0) return kWaitTimeout;
    for (int i = 0; i < count; ++i) {
      // Objects are scanned by index, so an error on an earlier one fails the wait even when a
      // later one is readable.
      if (fds[i].revents & (POLLERR | POLLNVAL)) return kWaitFailed;
      if (fds[i].revents & POLLIN) {
        objects[i]->OnWaitSatisfied();
        return i;
      }
    }
  }
}

}  // namespace plat
